#pragma once
// "remember.json": the accounts whose passwords the user asked us to remember
// (each password a Fernet token made with the local key), the account shown
// first and the account signed in automatically. A legacy "remembered.json"
// beside it is merged in at every load.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace lumidrel::storage {

// {"accounts": [{"account", "password"}...], "last_account": ""[, "auto_login_account"]}
// from anything: the current form, the legacy single-account form, or junk.
nlohmann::json normalize_remembered(const nlohmann::json& data);

// The normalised primary file with the legacy files merged in; saved back when
// the merge added anything. Never throws: an unreadable file counts as empty.
nlohmann::json load_remembered(const std::filesystem::path& remember_file);
// Writes the normalised data, replacing the file. Throws on failure.
void save_remembered(const std::filesystem::path& remember_file, const nlohmann::json& data);
// Adds or replaces the account's entry and makes it last_account; saves.
nlohmann::json upsert_remembered_account(const std::filesystem::path& remember_file, const std::string& account,
                                         const std::string& password_token);
// Removes the account's entry (clearing last_account if it named it); saves.
nlohmann::json remove_remembered_account(const std::filesystem::path& remember_file, const std::string& account);
// (account, password token) of the account's entry.
std::optional<std::pair<std::string, std::string>> get_remembered_credentials(
    const std::filesystem::path& remember_file, const std::string& account);

}  // namespace lumidrel::storage
