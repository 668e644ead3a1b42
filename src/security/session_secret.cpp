/*
 * Keeps one session secret per installation as a Fernet token under the local key. An exclusive
 * create decides which of two starting processes persists its secret, and the other reads that
 * one.
 */
#include "security/session_secret.hpp"

#include <stdexcept>

#include "core/console.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace lumidrel::security {

std::string make_session_secret() { return core::random_hex(32); }

namespace {
std::string read_secret(const std::filesystem::path& secret_file, const Fernet& fernet) {
  // Whitespace around the stored token is trimmed before decrypting.
  auto secret = fernet.decrypt(core::trim(core::read_file(secret_file)));
  // An empty key would sign cookies that anyone can forge.
  if (secret.empty()) throw std::runtime_error("empty secret");
  return secret;
}
}  // namespace

std::string load_session_secret(const std::filesystem::path& secret_file, const Fernet& fernet) {
  std::error_code ec;
  if (std::filesystem::exists(secret_file, ec)) {
    try {
      return read_secret(secret_file, fernet);
    } catch (const std::exception& e) {
      core::console_line(std::string("[安全] 读取持久化 secret_key 失败，重新生成: ") + e.what());
      // The unreadable file is not rewritten, so each later start also regenerates until the file
      // is removed or repaired.
      return make_session_secret();
    }
  }
  auto secret = make_session_secret();
  try {
    // False means the file already existed; if reading it fails too, the catch below keeps our own
    // secret for this run.
    if (!core::create_file_exclusive(secret_file, fernet.encrypt(secret), 0600)) {
      // Another process persisted its secret a moment ago: share it.
      return read_secret(secret_file, fernet);
    }
  } catch (const std::exception& e) {
    core::console_line(std::string("[安全] 持久化 secret_key 失败: ") + e.what());
  }
  return secret;
}

}  // namespace lumidrel::security
