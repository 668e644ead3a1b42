/*
 * Supplies the secret behind session cookies, kept Fernet-encrypted in secret_file so it survives
 * restarts. If the file exists, load_session_secret decrypts it; when that fails, it logs and
 * returns a fresh key that is not written. When no file exists, it creates one with
 * create_file_exclusive and mode 0600. If another process created the file first, both processes
 * end up with that process's secret. A failed write logs and still returns the new key.
 */
#include "foundation/session_secret.hpp"

#include <stdexcept>

#include "foundation/console.hpp"
#include "foundation/crypto.hpp"
#include "foundation/files.hpp"
#include "foundation/text.hpp"

namespace lumidrel::foundation {

std::string make_session_secret() { return random_hex(32); }

namespace {
std::string read_secret(const std::filesystem::path& secret_file, const Fernet& fernet) {
  // Trimming drops surrounding whitespace, such as a trailing newline, before Fernet decrypts.
  auto secret = fernet.decrypt(trim(read_file(secret_file)));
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
      console_line(std::string("[安全] 读取持久化 secret_key 失败，重新生成: ") + e.what());
      // The unreadable file is left in place, so each later start also falls back to a new,
      // unpersisted key.
      return make_session_secret();
    }
  }
  auto secret = make_session_secret();
  try {
    if (!create_file_exclusive(secret_file, fernet.encrypt(secret), 0600)) {
      // Another process persisted its secret a moment ago: share it.
      return read_secret(secret_file, fernet);
    }
  } catch (const std::exception& e) {
    console_line(std::string("[安全] 持久化 secret_key 失败: ") + e.what());
  }
  return secret;
}

}  // namespace lumidrel::foundation
