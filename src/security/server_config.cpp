/*
 * Reads, migrates and writes the signed server configuration. load_server_config parses the file,
 * checks "_signature" against an HMAC of the canonical form under the Fernet signing key, drops
 * the legacy token, flattens and decrypts each sensitive field, and rewrites the file when
 * anything changed or it was unsigned. It then applies the admin address and RunningHub key.
 * save_server_config reverses this, encrypting sensitive values that are not already tokens,
 * re-signing and writing atomically; mu_ guards only the kept RunningHub key.
 */
#include "security/server_config.hpp"

#include <system_error>

#include "core/console.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace lumidrel::security {

using nlohmann::ordered_json;

namespace {

const std::string kSignature(CONFIG_SIGNATURE_FIELD);
const std::string kApiToken(LEGACY_API_TOKEN_FIELD);

// The text of a sensitive field. Older versions kept the RunningHub key as an
// object with an "api_key" member.
std::string sensitive_text(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    auto it = v.find("api_key");
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  if (v.is_null()) return {};
  // Numbers and booleans become their JSON text, so 12345 becomes "12345".
  return v.dump();
}

bool present_and_non_empty(const ordered_json& cfg, std::string_view field) {
  auto it = cfg.find(std::string(field));
  if (it == cfg.end() || it->is_null()) return false;
  // An empty string, object or array counts as absent; any number or boolean, even 0 or false,
  // counts as present.
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_object() || it->is_array()) return !it->empty();
  return true;
}

}  // namespace

std::string canonical_form(const ordered_json& cfg) {
  ordered_json copy = cfg;
  // The signature is removed before sorting, so signing and verifying see the same text whether or
  // not the field is there.
  if (copy.is_object()) copy.erase(kSignature);
  // A plain json object keeps its keys sorted (bytewise, which for UTF-8 is code
  // point order), at every level.
  nlohmann::json sorted = nlohmann::json::parse(copy.dump());
  return sorted.dump(-1, ' ', false);
}

std::string config_signature(const ordered_json& cfg, std::string_view signing_key) {
  return core::to_hex(core::hmac_sha256(signing_key, canonical_form(cfg)));
}

ServerConfig::ServerConfig(std::filesystem::path config_file, Fernet fernet, config::AdminAddress& admin_address,
                           platform::EnvLookup env)
    : file_(std::move(config_file)), fernet_(std::move(fernet)), admin_address_(admin_address), env_(std::move(env)) {}

std::optional<nlohmann::json> ServerConfig::load_server_config() {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return std::nullopt;
  ordered_json cfg;
  try {
    cfg = ordered_json::parse(core::read_file(file_));
    if (!cfg.is_object()) throw std::runtime_error("配置文件不是 JSON 对象");

    bool had_signature = false;
    // A file with no signature, or an empty one, is accepted unverified and signed by the save
    // below; only a non-empty signature that does not match rejects the file.
    if (auto it = cfg.find(kSignature); it != cfg.end() && present_and_non_empty(cfg, kSignature)) {
      had_signature = true;
      bool valid = it->is_string() &&
                   core::constant_time_equals(it->get<std::string>(), config_signature(cfg, fernet_.signing_key()));
      if (!valid) {
        core::console_line("[配置] server_config.json 签名校验失败，已忽略本地配置");
        return std::nullopt;
      }
    }
    cfg.erase(kSignature);

    bool needs_save = false;
    if (cfg.contains(kApiToken)) {
      cfg.erase(kApiToken);
      needs_save = true;
    }

    for (auto field_view : SENSITIVE_FIELDS) {
      std::string field(field_view);
      if (!present_and_non_empty(cfg, field)) continue;
      auto value = sensitive_text(cfg[field]);
      // An object form such as {"api_key": "k"} is flattened to "k" and the file rewritten.
      if (!cfg[field].is_string()) {
        cfg[field] = value;
        needs_save = true;
      }
      if (value.empty()) continue;
      // Length is counted in UTF-8 characters, not bytes; a value over the limit is wiped rather
      // than tried.
      if (auto len = core::utf8_length(value); len > SENSITIVE_VALUE_MAX_CHARS) {
        core::console_line("[配置] " + field + " 值过长 (" + std::to_string(len) +
                           " 字符)，疑似被其他密钥加密，使用默认值");
        cfg[field] = "";
        needs_save = true;
        continue;
      }
      try {
        // The clear value makes can_decrypt false in the save, so it is encrypted again when the
        // file is rewritten.
        cfg[field] = fernet_.decrypt(value);
      } catch (const std::exception&) {
        // A key typed in by hand: keep it, and store it encrypted from now on.
        needs_save = true;
      }
    }

    // Saving inside the try means a failed write also rejects the load and returns nullopt.
    if (needs_save || !had_signature) save_server_config(cfg);
  } catch (const std::exception& e) {
    core::console_line(std::string("[配置] 加载服务端配置失败: ") + e.what());
    return std::nullopt;
  }

  if (auto it = cfg.find("admin_server_url"); it != cfg.end() && it->is_string())
    config::reapply_config_admin_url(admin_address_, it->get<std::string>(), env_);
  // An empty key in the file leaves the previously kept key in place.
  if (auto it = cfg.find("rh_api_key"); it != cfg.end() && it->is_string() && !it->get<std::string>().empty()) {
    std::lock_guard lk(mu_);
    rh_api_key_ = it->get<std::string>();
  }
  // Converting to a plain json object sorts the keys, dropping the file's order.
  return nlohmann::json::parse(cfg.dump());
}

void ServerConfig::save_server_config(const ordered_json& cfg_in) const {
  if (!cfg_in.is_object()) throw std::invalid_argument("server configuration must be a JSON object");
  ordered_json cfg = cfg_in;
  cfg.erase(kApiToken);
  for (auto field_view : SENSITIVE_FIELDS) {
    std::string field(field_view);
    if (!cfg.contains(field)) continue;
    // Flattening first lets an object holding an empty "api_key" count as absent, so it is stored
    // as an empty string, not encrypted.
    if (cfg[field].is_object()) cfg[field] = sensitive_text(cfg[field]);
    if (!present_and_non_empty(cfg, field)) continue;
    auto value = sensitive_text(cfg[field]);
    // Values that already decrypt under this key are kept as they are, so repeated saves never
    // wrap a token twice.
    cfg[field] = fernet_.can_decrypt(value) ? value : fernet_.encrypt(value);
  }
  // Erasing first makes the re-added signature the last key of the written file.
  cfg.erase(kSignature);
  cfg[kSignature] = config_signature(cfg, fernet_.signing_key());
  core::write_file_atomic(file_, cfg.dump(4, ' ', false));
}

void ServerConfig::save_server_config() const {
  ordered_json cfg = ordered_json::object();
  cfg["admin_server_url"] = admin_address_.get();
  cfg["rh_api_key"] = rh_api_key();
  save_server_config(cfg);
}

void ServerConfig::run_startup_checks(const config::Paths& paths) {
  {
    std::lock_guard lk(mu_);
    // An empty key also takes this branch, so the warning prints whenever no key was loaded.
    if (rh_api_key_.empty() || core::utf8_length(rh_api_key_) > SENSITIVE_VALUE_MAX_CHARS) {
      core::console_line("[配置] rh_api_key 异常（被其他密钥加密？），回退到默认值");
      rh_api_key_.clear();
    }
  }

  // Only where the resources live in a folder of their own can a template be
  // waiting there; otherwise the file in BASE_DIR is the template itself.
  std::error_code ec;
  auto tmpl = paths.resource_dir / std::string(config::SERVER_CONFIG_FILE_NAME);
  // An error from comparing the folders also skips the template.
  if (std::filesystem::equivalent(paths.base_dir, paths.resource_dir, ec) || ec) return;
  // The template is copied only when no configuration exists yet and the template does, so an
  // existing file is never overwritten.
  if (std::filesystem::exists(file_, ec) || !std::filesystem::exists(tmpl, ec)) return;
  try {
    std::filesystem::copy_file(tmpl, file_);
    std::filesystem::last_write_time(file_, std::filesystem::last_write_time(tmpl));
  } catch (const std::exception& e) {
    core::console_line(std::string("[配置] 复制 server_config.json 模板失败: ") + e.what());
    return;
  }
  core::console_line("[启动] 已创建 server_config.json 模板（位于 EXE 同目录，可按需编辑）");
  // Being unsigned, the copied template is signed and rewritten by this load, its key encrypted if
  // it was in clear.
  load_server_config();
}

std::string ServerConfig::rh_api_key() const {
  std::lock_guard lk(mu_);
  return rh_api_key_;
}

}  // namespace lumidrel::security
