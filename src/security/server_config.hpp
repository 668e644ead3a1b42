#pragma once
// "server_config.json": the local configuration whose RunningHub key is stored
// encrypted and whose content is signed with the signing half of the local key,
// so a signed file edited outside the program is noticed and ignored.
#include <array>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "security/fernet.hpp"

namespace lumidrel::security {

inline constexpr std::array<std::string_view, 1> SENSITIVE_FIELDS = {"rh_api_key"};
inline constexpr std::string_view CONFIG_SIGNATURE_FIELD = "_signature";
inline constexpr std::string_view LEGACY_API_TOKEN_FIELD = "api_token";
// A sensitive value longer than this was encrypted under some other key.
inline constexpr std::size_t SENSITIVE_VALUE_MAX_CHARS = 200;

// The object without its signature as compact JSON, keys sorted at every level,
// non-ASCII characters as they are.
std::string canonical_form(const nlohmann::ordered_json& cfg);
// Lowercase hexadecimal HMAC-SHA256 of the canonical form.
std::string config_signature(const nlohmann::ordered_json& cfg, std::string_view signing_key);

class ServerConfig {
 public:
  // Loading re-applies the file's administration address to admin_address, but
  // only while env does not name one.
  ServerConfig(std::filesystem::path config_file, Fernet fernet, config::AdminAddress& admin_address,
               platform::EnvLookup env);

  // Reads, verifies, migrates (and then rewrites) and applies the file. Returns
  // the configuration with rh_api_key in clear and without the signature, or
  // nullopt when the file is missing, unreadable or rejected (a console line
  // says why). Safe to call again while the program runs.
  std::optional<nlohmann::json> load_server_config();
  // Encrypts, signs and writes cfg (an object), replacing the file; throws on failure.
  void save_server_config(const nlohmann::ordered_json& cfg) const;
  // Writes the current administration address and RunningHub key.
  void save_server_config() const;

  // After the first load at start: falls back to the empty RunningHub key when
  // the kept one is unusable, and installs the configuration template shipped
  // with the resources when the base folder has none.
  void run_startup_checks(const config::Paths& paths);

  // The kept RunningHub key, in clear.
  std::string rh_api_key() const;
  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path file_;
  Fernet fernet_;
  config::AdminAddress& admin_address_;
  platform::EnvLookup env_;
  mutable std::mutex mu_;
  std::string rh_api_key_;
};

}  // namespace lumidrel::security
