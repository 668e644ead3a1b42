#include "cloud/rh_key_vault.hpp"

#include <algorithm>
#include <ctime>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "core/console.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json_util.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"

namespace lumidrel::cloud {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MIN_KEY_CHARS = 10;
constexpr std::size_t MAX_KEY_CHARS = 512;
// Keys of up to this many characters show only their start when masked: the
// end as well would give away most of a short key.
constexpr std::size_t SHORT_MASK_CHARS = 10;
constexpr std::string_view DEFAULT_NAME = "RH Key";
constexpr std::string_view SINGLE_KEY_NAME = "默认 Key";
constexpr std::string_view LEGACY_ID_PREFIX = "legacy-";
constexpr std::size_t LEGACY_ID_DIGITS = 12;
constexpr std::size_t RANDOM_ID_BYTES = 16;
// Only the owner may read the file: the tokens are no use without the local
// key, but there is no reason to hand them to anyone either.
constexpr unsigned KEY_FILE_MODE = 0600;

const std::string LOG_TAG = "[用户RH Key] ";
const std::string NOT_FOUND_MESSAGE = "RH Key 不存在";

// The in-memory form of one account, keys in clear. Tokens are not kept:
// every save encrypts anew.
struct KeyEntry {
  std::string id;
  std::string name;
  std::string api_key;
  std::string created_at;
  std::string updated_at;
};

struct AccountKeys {
  std::string selected_id;
  std::vector<KeyEntry> keys;
};

// The whole file as read, or why it could not be used.
struct LoadedFile {
  json data = json::object();
  std::optional<std::string> error;
};

// Byte offsets where the UTF-8 characters of s begin; keys are counted and
// cut by characters, never in the middle of one.
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

std::string new_key_id() { return core::random_hex(RANDOM_ID_BYTES); }

std::string legacy_key_id(const std::string& account, const std::string& api_key) {
  std::string material = account;
  material += '\0';
  material += api_key;
  return std::string(LEGACY_ID_PREFIX) + core::to_hex(core::sha256(material)).substr(0, LEGACY_ID_DIGITS);
}

std::string trimmed_member(const json& obj, const char* key) {
  return std::string(core::trim(core::text_member(obj, key)));
}

void require_account(const std::string& account) {
  if (account.empty()) throw core::AppError(core::ErrorKind::Unauthorised, "未登录");
}

// The key inside a token, trimmed; nothing when the token is not one of ours
// (for instance made before the local key was replaced). The log line names
// the failure, never the token.
std::optional<std::string> decrypt_key(const security::Fernet& fernet, std::string_view token) {
  try {
    auto plain = fernet.decrypt(core::trim(token));
    if (!core::is_valid_utf8(plain)) throw std::runtime_error("key is not UTF-8 text");
    return std::string(core::trim(plain));
  } catch (const std::exception& e) {
    core::console_line(LOG_TAG + "解密失败: " + e.what());
    return std::nullopt;
  }
}

LoadedFile load_file(const fs::path& file) {
  LoadedFile out;
  std::error_code ec;
  auto status = fs::status(file, ec);
  if (status.type() == fs::file_type::not_found) return out;
  try {
    if (ec) throw std::system_error(ec, "stat " + file.string());
    auto parsed = json::parse(core::read_file(file));
    if (!parsed.is_object()) throw std::runtime_error("top level is not a JSON object");
    out.data = std::move(parsed);
  } catch (const json::parse_error& e) {
    // The parser's own message quotes the text it stopped at, which may be a
    // token or a key typed in by hand: say only where it stopped.
    out.error = "invalid JSON at byte " + std::to_string(e.byte);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  if (out.error) core::console_line(LOG_TAG + "加载失败: " + *out.error);
  return out;
}

AccountKeys normalize_account(const json* value, const std::string& account, const security::Fernet& fernet) {
  AccountKeys out;
  if (value == nullptr) return out;
  if (value->is_string()) {
    // The older shape: the account's one key as a bare token.
    auto key = decrypt_key(fernet, value->get<std::string>());
    if (!key || key->empty()) return out;
    KeyEntry entry;
    entry.id = legacy_key_id(account, *key);
    entry.name = SINGLE_KEY_NAME;
    entry.api_key = std::move(*key);
    out.selected_id = entry.id;
    out.keys.push_back(std::move(entry));
    return out;
  }
  if (!value->is_object()) return out;

  auto keys = value->find("keys");
  if (keys != value->end() && keys->is_array()) {
    std::set<std::string> taken;
    std::size_t position = 0;
    for (const auto& item : *keys) {
      // Every element counts towards the default name, kept or not, so a
      // key keeps its "RH Key n" when an entry before it is dropped.
      ++position;
      if (!item.is_object()) continue;
      std::string token;
      for (const char* member : {"encrypted_key", "key", "api_key"}) {
        token = core::text_member(item, member);
        if (!token.empty()) break;
      }
      if (token.empty()) continue;
      auto key = decrypt_key(fernet, token);
      if (!key || key->empty()) continue;

      KeyEntry entry;
      entry.id = trimmed_member(item, "id");
      if (entry.id.empty() || taken.count(entry.id) != 0) entry.id = new_key_id();
      taken.insert(entry.id);
      entry.name = trimmed_member(item, "name");
      if (entry.name.empty()) entry.name = std::string(DEFAULT_NAME) + " " + std::to_string(position);
      entry.api_key = std::move(*key);
      entry.created_at = core::text_member(item, "created_at");
      entry.updated_at = core::text_member(item, "updated_at");
      out.keys.push_back(std::move(entry));
    }
  }
  auto selected = trimmed_member(*value, "selected_id");
  bool names_kept = std::any_of(out.keys.begin(), out.keys.end(), [&](const KeyEntry& k) { return k.id == selected; });
  if (!selected.empty() && names_kept)
    out.selected_id = selected;
  else if (!out.keys.empty())
    out.selected_id = out.keys.front().id;
  return out;
}

AccountKeys read_account(const json& data, const std::string& account, const security::Fernet& fernet) {
  auto it = data.find(account);
  return normalize_account(it == data.end() ? nullptr : &*it, account, fernet);
}

// Drops blank keys, names the nameless, dates the undated and settles the
// selection, so that the record says exactly what the file will say.
void settle(AccountKeys& record) {
  std::erase_if(record.keys, [](const KeyEntry& k) { return core::trim(k.api_key).empty(); });
  std::string now;
  for (auto& k : record.keys) {
    if (k.name.empty()) k.name = DEFAULT_NAME;
    if (k.created_at.empty() || k.updated_at.empty()) {
      if (now.empty()) now = core::local_time_text();
      if (k.created_at.empty()) k.created_at = now;
      if (k.updated_at.empty()) k.updated_at = now;
    }
  }
  bool names_kept = std::any_of(record.keys.begin(), record.keys.end(),
                                [&](const KeyEntry& k) { return k.id == record.selected_id; });
  if (!names_kept) record.selected_id = record.keys.empty() ? std::string() : record.keys.front().id;
}

// Writes the whole file again: this account as the record says (or not at
// all when it has no keys left), every other account as it was read.
void save_account(const fs::path& file, const security::Fernet& fernet, json data, const std::string& account,
                  AccountKeys& record) {
  settle(record);
  if (record.keys.empty()) {
    data.erase(account);
  } else {
    json keys = json::array();
    for (const auto& k : record.keys) {
      // A fresh token on every save, whatever the entry was read from.
      keys.push_back({{"id", k.id},
                      {"name", k.name},
                      {"encrypted_key", fernet.encrypt(core::trim(k.api_key))},
                      {"created_at", k.created_at},
                      {"updated_at", k.updated_at}});
    }
    data[account] = {{"selected_id", record.selected_id}, {"keys", std::move(keys)}};
  }
  core::write_file_atomic(file, core::dump_data(data, 2), KEY_FILE_MODE);
}

// The file for a change. A file that is there but unusable is refused rather
// than taken for empty: saving from it would erase every account's keys.
json load_for_change(const fs::path& file) {
  auto loaded = load_file(file);
  if (loaded.error) throw core::AppError(core::ErrorKind::Internal, "RH Key 文件无法读取，未做修改");
  return std::move(loaded.data);
}

json public_view(const KeyEntry& k, const std::string& selected_id, bool include_secret) {
  json view = {{"id", k.id},
               {"name", k.name.empty() ? std::string(DEFAULT_NAME) : k.name},
               {"masked", mask_rh_key(k.api_key)},
               {"selected", k.id == selected_id},
               {"created_at", k.created_at},
               {"updated_at", k.updated_at}};
  if (include_secret) view["api_key"] = k.api_key;
  return view;
}

std::vector<KeyEntry>::iterator find_key(AccountKeys& record, const std::string& key_id) {
  auto id = core::trim(key_id);
  auto it = std::find_if(record.keys.begin(), record.keys.end(), [&](const KeyEntry& k) { return k.id == id; });
  if (id.empty() || it == record.keys.end()) throw core::NotFoundError(NOT_FOUND_MESSAGE);
  return it;
}

std::string next_default_name(const AccountKeys& record) {
  std::set<std::string> names;
  for (const auto& k : record.keys) names.insert(k.name);
  for (std::size_t index = 1;; ++index) {
    auto candidate = std::string(DEFAULT_NAME) + " " + std::to_string(index);
    if (names.count(candidate) == 0) return candidate;
  }
}

}  // namespace

std::string mask_rh_key(std::string_view key) {
  auto k = core::trim(key);
  if (k.empty()) return {};
  auto starts = char_starts(k);
  auto prefix = [&](std::size_t chars) {
    return std::string(k.substr(0, chars < starts.size() ? starts[chars] : k.size()));
  };
  if (starts.size() <= SHORT_MASK_CHARS) return prefix(4) + "***";
  return prefix(6) + "***" + std::string(k.substr(starts[starts.size() - 4]));
}

std::string validate_user_rh_api_key(std::string_view key) {
  auto k = core::trim(key);
  if (k.empty()) throw core::InvalidValueError("请输入 RunningHub API Key");
  auto chars = char_starts(k).size();
  if (chars < MIN_KEY_CHARS || chars > MAX_KEY_CHARS) throw core::InvalidValueError("API Key 长度不正确");
  return std::string(k);
}

RhKeyVault::RhKeyVault(std::filesystem::path file, security::Fernet fernet)
    : file_(std::move(file)), fernet_(std::move(fernet)) {}

json RhKeyVault::list_user_rh_keys(const std::string& account, bool include_secret) const {
  json out = json::array();
  if (account.empty()) return out;
  std::lock_guard lock(mu_);
  auto record = read_account(load_file(file_).data, account, fernet_);
  for (const auto& k : record.keys) out.push_back(public_view(k, record.selected_id, include_secret));
  return out;
}

std::optional<std::string> RhKeyVault::get_user_rh_key(const std::string& account) const {
  if (account.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto record = read_account(load_file(file_).data, account, fernet_);
  for (const auto& k : record.keys) {
    if (k.id == record.selected_id) return k.api_key;
  }
  if (!record.keys.empty()) return record.keys.front().api_key;
  return std::nullopt;
}

std::string RhKeyVault::get_rh_api_key(const std::string& account) const {
  return get_user_rh_key(account).value_or(std::string());
}

bool RhKeyVault::has_user_rh_key(const std::string& account) const {
  auto key = get_user_rh_key(account);
  return key && !key->empty();
}

json RhKeyVault::add_user_rh_key(const std::string& account, std::string_view api_key, std::string_view name) {
  require_account(account);
  auto key = validate_user_rh_api_key(api_key);
  std::lock_guard lock(mu_);
  auto data = load_for_change(file_);
  auto record = read_account(data, account, fernet_);

  KeyEntry entry;
  entry.id = new_key_id();
  entry.name = std::string(core::trim(name));
  if (entry.name.empty()) entry.name = next_default_name(record);
  entry.api_key = std::move(key);
  entry.created_at = entry.updated_at = core::local_time_text();
  if (record.selected_id.empty()) record.selected_id = entry.id;
  record.keys.push_back(entry);

  save_account(file_, fernet_, std::move(data), account, record);
  return public_view(entry, record.selected_id, false);
}

json RhKeyVault::update_user_rh_key(const std::string& account, const std::string& key_id,
                                    const std::optional<std::string>& name, const std::optional<std::string>& api_key) {
  require_account(account);
  std::lock_guard lock(mu_);
  auto data = load_for_change(file_);
  auto record = read_account(data, account, fernet_);
  auto it = find_key(record, key_id);

  if (name && !core::trim(*name).empty()) it->name = std::string(core::trim(*name));
  if (it->name.empty()) it->name = DEFAULT_NAME;
  if (api_key) it->api_key = validate_user_rh_api_key(*api_key);
  it->updated_at = core::local_time_text();
  auto id = it->id;

  save_account(file_, fernet_, std::move(data), account, record);
  return public_view(*find_key(record, id), record.selected_id, false);
}

bool RhKeyVault::delete_user_rh_key(const std::string& account, const std::string& key_id) {
  require_account(account);
  std::lock_guard lock(mu_);
  auto data = load_for_change(file_);
  auto record = read_account(data, account, fernet_);
  auto it = find_key(record, key_id);
  bool was_selected = it->id == record.selected_id;
  record.keys.erase(it);
  if (was_selected) record.selected_id = record.keys.empty() ? std::string() : record.keys.front().id;
  save_account(file_, fernet_, std::move(data), account, record);
  return true;
}

bool RhKeyVault::select_user_rh_key(const std::string& account, const std::string& key_id) {
  require_account(account);
  std::lock_guard lock(mu_);
  auto data = load_for_change(file_);
  auto record = read_account(data, account, fernet_);
  record.selected_id = find_key(record, key_id)->id;
  save_account(file_, fernet_, std::move(data), account, record);
  return true;
}

void RhKeyVault::set_user_rh_key(const std::string& account, std::string_view api_key) {
  require_account(account);
  bool remove = core::trim(api_key).empty();
  std::string key = remove ? std::string() : validate_user_rh_api_key(api_key);
  std::lock_guard lock(mu_);
  auto data = load_for_change(file_);
  AccountKeys record;
  if (!remove) {
    KeyEntry entry;
    entry.id = new_key_id();
    entry.name = SINGLE_KEY_NAME;
    entry.api_key = std::move(key);
    entry.created_at = entry.updated_at = core::local_time_text();
    record.selected_id = entry.id;
    record.keys.push_back(std::move(entry));
  } else if (!data.contains(account)) {
    return;  // nothing to remove; leave the file as it is
  }
  save_account(file_, fernet_, std::move(data), account, record);
}

}  // namespace lumidrel::cloud
