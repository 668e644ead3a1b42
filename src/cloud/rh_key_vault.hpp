#pragma once
// The users' own RunningHub API keys. Every RunningHub call is made with the
// signed-in user's key; a user may keep several named keys and pick one.
// They live per local account in "user_rh_keys.json" in the base folder, each
// key a Fernet token made with the local key. Plain keys only ever leave this
// unit towards RunningHub: the page sees masked forms, and no log line or
// error message carries a key or a token.
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "security/fernet.hpp"

namespace lumidrel::cloud {

// The trimmed key shortened for display: "" stays "", up to 10 characters
// give the first 4 + "***", longer ones the first 6 + "***" + the last 4.
std::string mask_rh_key(std::string_view key);
// Returns the trimmed key; throws core::InvalidValueError("请输入 RunningHub API Key")
// when it is blank, or ("API Key 长度不正确") outside 10..512 characters.
std::string validate_user_rh_api_key(std::string_view key);

// One vault object serves the whole program: each operation (read the file,
// change, write it back) runs under one lock, so two simultaneous changes
// cannot lose each other's effect.
//
// Operations that change the vault throw core::AppError(Unauthorised, "未登录")
// for an empty account, core::NotFoundError("RH Key 不存在") for an id the
// account does not have, core::InvalidValueError for a refused key, and
// core::AppError(Internal) when the file exists but cannot be read: writing
// what little could be read would erase every account's keys. A failed write
// reaches the caller as std::system_error. Reading operations answer "no keys"
// for an empty account or an unreadable file.
class RhKeyVault {
 public:
  // file: BASE_DIR/"user_rh_keys.json"; fernet: the local key's codec.
  RhKeyVault(std::filesystem::path file, security::Fernet fernet);

  // Public views in stored order: id, name, masked, selected, created_at,
  // updated_at, and the plain api_key only when include_secret.
  nlohmann::json list_user_rh_keys(const std::string& account, bool include_secret = false) const;
  // The selected key, else the first one, else nothing.
  std::optional<std::string> get_user_rh_key(const std::string& account) const;
  // The same or "": the key the RunningHub client calls with.
  std::string get_rh_api_key(const std::string& account) const;
  bool has_user_rh_key(const std::string& account) const;

  // Appends a key (named name, or the next free "RH Key {n}"), selecting it
  // when the account had none; answers its public view.
  nlohmann::json add_user_rh_key(const std::string& account, std::string_view api_key, std::string_view name);
  // A blank or absent name keeps the old one; a given key is validated and
  // replaces the old. Answers the changed key's public view.
  nlohmann::json update_user_rh_key(const std::string& account, const std::string& key_id,
                                    const std::optional<std::string>& name, const std::optional<std::string>& api_key);
  // Removing the selected key selects the first remaining one; removing the
  // last key removes the account from the file. Always true.
  bool delete_user_rh_key(const std::string& account, const std::string& key_id);
  bool select_user_rh_key(const std::string& account, const std::string& key_id);
  // The older single-key interface: a blank key removes all of the account's
  // keys, any other replaces them by one key named "默认 Key".
  void set_user_rh_key(const std::string& account, std::string_view api_key);

 private:
  std::filesystem::path file_;
  security::Fernet fernet_;
  mutable std::mutex mu_;
};

}  // namespace lumidrel::cloud
