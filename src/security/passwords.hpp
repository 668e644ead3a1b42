#pragma once
// Local password hashes: "{iterations}:{salt}:{key}", PBKDF2-HMAC-SHA256 over
// the password's UTF-8 bytes with a 16-byte salt and a 32-byte key, salt and key
// in standard padded base64.
#include <string>
#include <string_view>

namespace lumidrel::security {

inline constexpr int PASSWORD_HASH_ITERATIONS = 100000;
inline constexpr std::size_t PASSWORD_SALT_BYTES = 16;
inline constexpr std::size_t PASSWORD_KEY_BYTES = 32;

std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, int iterations, std::size_t key_bytes);
// Hash text with a fresh salt.
std::string hash_password(std::string_view password);
// True when password matches the stored hash text; false for any malformed text.
bool verify_password(std::string_view stored, std::string_view password);

}  // namespace lumidrel::security
