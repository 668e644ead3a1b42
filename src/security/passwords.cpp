/*
 * Derives PBKDF2-HMAC-SHA256 keys through OpenSSL and stores them as "{iterations}:{salt}:{key}".
 * verify_password reads the count and salt back from the stored text, so hashes made with another
 * iteration count still verify.
 */
#include "security/passwords.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <stdexcept>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace lumidrel::security {

std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, int iterations,
                               std::size_t key_bytes) {
  // OpenSSL takes the count as an int; zero and negative counts are refused before the call.
  if (iterations < 1) throw std::invalid_argument("iterations must be positive");
  std::string key(key_bytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(key_bytes), reinterpret_cast<unsigned char*>(key.data())) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return key;
}

std::string hash_password(std::string_view password) {
  auto salt = core::random_bytes(PASSWORD_SALT_BYTES);
  auto key = pbkdf2_hmac_sha256(password, salt, PASSWORD_HASH_ITERATIONS, PASSWORD_KEY_BYTES);
  return std::to_string(PASSWORD_HASH_ITERATIONS) + ":" + core::base64_encode(salt) + ":" + core::base64_encode(key);
}

bool verify_password(std::string_view stored, std::string_view password) {
  try {
    auto parts = core::split(stored, ':');
    if (parts.size() != 3) return false;
    const auto& it = parts[0];
    int iterations = 0;
    auto [ptr, ec] = std::from_chars(it.data(), it.data() + it.size(), iterations);
    // Rejects an empty count, trailing characters such as "100000x", and counts below 1.
    if (it.empty() || ec != std::errc() || ptr != it.data() + it.size() || iterations < 1) return false;
    auto salt = core::base64_decode(parts[1]);
    auto key = core::base64_decode(parts[2]);
    // The derived key always has PASSWORD_KEY_BYTES bytes, whatever the stored key's length.
    auto derived = pbkdf2_hmac_sha256(password, salt, iterations, PASSWORD_KEY_BYTES);
    return core::constant_time_equals(derived, key);
  } catch (const std::exception&) {
    // A base64 error or a PBKDF2 failure lands here and counts as a mismatch.
    return false;
  }
}

}  // namespace lumidrel::security
