/*
 * Keeps the remembered-accounts JSON file. Every load normalises whatever is on disk into a single
 * shape. It then merges in the accounts found under the other known file name in the same folder,
 * and writes the result back when that merge added anything. Upsert, removal and credential lookup
 * each load the whole file first; the two that change it then save the whole file. Saving always
 * normalises again and replaces the file atomically.
 */
#include "storage/remember_store.hpp"

#include <set>

#include "config/config.hpp"
#include "core/console.hpp"
#include "core/files.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"

namespace lumidrel::storage {

using nlohmann::json;
namespace fs = std::filesystem;
using core::text_member;

using core::text_member;

namespace {

json empty_form() { return {{"accounts", json::array()}, {"last_account", ""}}; }

json entry(const std::string& account, const std::string& password) {
  return {{"account", account}, {"password", password}};
}

// A missing, unreadable or unparsable file logs a console line and yields nullopt, so the caller
// keeps the empty form.
std::optional<json> read_json_file(const fs::path& path) {
  try {
    return json::parse(core::read_file(path));
  } catch (const std::exception& e) {
    core::console_line("[认证] 读取 " + path.filename().string() + " 失败: " + e.what());
    return std::nullopt;
  }
}

// Legacy copies in the primary file's folder: the other of the two names.
std::vector<fs::path> legacy_paths(const fs::path& primary) {
  std::vector<fs::path> out;
  // The name test ignores ASCII case. A primary named after either constant gets only the other
  // name back; a primary with any other name gets both.
  auto primary_name = core::to_lower_ascii(primary.filename().string());
  for (auto name : {config::LEGACY_REMEMBER_FILE_NAME, config::REMEMBER_FILE_NAME}) {
    if (primary_name == core::to_lower_ascii(name)) continue;
    auto p = primary.parent_path() / std::string(name);
    if (p != primary) out.push_back(p);
  }
  return out;
}

// Legacy data only adds to `data`. Accounts already present keep their own entry and password, an
// empty last_account is filled, and auto_login_account is supplied only when missing. Duplicates
// inside the legacy list itself are also skipped, so the first one wins.
bool merge_legacy(json& data, const json& legacy) {
  bool changed = false;
  std::set<std::string> present;
  // Both inputs come through normalize_remembered, so every entry has a string "account" and
  // get<std::string>() cannot throw.
  for (const auto& e : data["accounts"]) present.insert(e["account"].get<std::string>());
  for (const auto& e : legacy["accounts"]) {
    if (present.insert(e["account"].get<std::string>()).second) {
      data["accounts"].push_back(e);
      changed = true;
    }
  }
  auto legacy_last = legacy["last_account"].get<std::string>();
  if (data["last_account"].get<std::string>().empty() && !legacy_last.empty()) {
    data["last_account"] = legacy_last;
    changed = true;
  }
  if (!data.contains("auto_login_account") && legacy.contains("auto_login_account")) {
    data["auto_login_account"] = legacy["auto_login_account"];
    changed = true;
  }
  return changed;
}

}  // namespace

json normalize_remembered(const json& data) {
  // Anything that is not an object, such as an array or a bare string, becomes the empty form.
  if (!data.is_object()) return empty_form();
  json out = empty_form();
  // No "accounts" key marks the single-account form. Its account becomes last_account even when
  // the password is empty and no entry was kept.
  if (!data.contains("accounts")) {
    auto account = text_member(data, "account");
    auto password = text_member(data, "password");
    if (!account.empty() && !password.empty()) out["accounts"].push_back(entry(account, password));
    out["last_account"] = account;
  } else {
    if (const auto& list = data["accounts"]; list.is_array()) {
      for (const auto& e : list) {
        if (!e.is_object()) continue;
        auto account = text_member(e, "account");
        auto password = text_member(e, "password");
        // Entries missing either an account or a password are dropped, so a normalised entry never
        // has an empty password.
        if (!account.empty() && !password.empty()) out["accounts"].push_back(entry(account, password));
      }
    }
    out["last_account"] = text_member(data, "last_account");
  }
  // auto_login_account is kept only when non-empty; otherwise the key is left out rather than
  // stored as "".
  if (auto auto_login = text_member(data, "auto_login_account"); !auto_login.empty())
    out["auto_login_account"] = auto_login;
  return out;
}

json load_remembered(const fs::path& remember_file) {
  json data = empty_form();
  std::error_code ec;
  if (fs::exists(remember_file, ec)) {
    if (auto parsed = read_json_file(remember_file)) data = normalize_remembered(*parsed);
  }

  bool changed = false;
  for (const auto& legacy : legacy_paths(remember_file)) {
    if (!fs::exists(legacy, ec)) continue;
    // `changed` is written last so that merge_legacy still runs for every legacy file after an
    // earlier one already changed something.
    if (auto parsed = read_json_file(legacy)) changed = merge_legacy(data, normalize_remembered(*parsed)) || changed;
  }
  if (changed) {
    // A failed save is only logged. The merged data is still returned, and the same merge runs
    // again at the next load.
    try {
      save_remembered(remember_file, data);
    } catch (const std::exception& e) {
      core::console_line(std::string("[认证] 保存合并后的记住账号失败: ") + e.what());
    }
  }
  return data;
}

void save_remembered(const fs::path& remember_file, const json& data) {
  core::write_file_atomic(remember_file, core::dump_data(normalize_remembered(data), -1));
}

json upsert_remembered_account(const fs::path& remember_file, const std::string& account,
                               const std::string& password_token) {
  auto data = load_remembered(remember_file);
  bool replaced = false;
  for (auto& e : data["accounts"]) {
    // Every entry with this account is updated, not only the first, since a primary file's list is
    // not deduplicated.
    if (e["account"] == account) {
      e["password"] = password_token;
      replaced = true;
    }
  }
  if (!replaced) data["accounts"].push_back(entry(account, password_token));
  data["last_account"] = account;
  save_remembered(remember_file, data);
  return normalize_remembered(data);
}

json remove_remembered_account(const fs::path& remember_file, const std::string& account) {
  auto data = load_remembered(remember_file);
  json kept = json::array();
  for (const auto& e : data["accounts"])
    if (e["account"] != account) kept.push_back(e);
  data["accounts"] = std::move(kept);
  // Only last_account is cleared. An auto_login_account naming the removed account is left as it
  // is.
  if (data["last_account"] == account) data["last_account"] = "";
  save_remembered(remember_file, data);
  return data;
}

std::optional<std::pair<std::string, std::string>> get_remembered_credentials(const fs::path& remember_file,
                                                                              const std::string& account) {
  auto data = load_remembered(remember_file);
  for (const auto& e : data["accounts"])
    if (e["account"] == account) return std::make_pair(account, e["password"].get<std::string>());
  return std::nullopt;
}

}  // namespace lumidrel::storage
