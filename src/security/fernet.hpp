#pragma once
// Fernet tokens (the published format: version 0x80, big-endian timestamp, IV,
// AES-128-CBC with PKCS7 padding, HMAC-SHA256; URL-safe base64 with padding),
// so what we store stays readable by any other Fernet implementation.
// Tokens never expire: the timestamp is written but never checked.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumidrel::security {

// Raised for anything that is not a token made with this key.
class InvalidToken : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Fernet {
 public:
  // key_text: 32 bytes in URL-safe base64 (surrounding whitespace ignored).
  // Throws std::invalid_argument when it is not such a key.
  explicit Fernet(std::string_view key_text);

  // A fresh key: 32 random bytes as 44 characters of URL-safe base64.
  static std::string generate_key();

  std::string encrypt(std::string_view plaintext) const;
  // Same, with the timestamp and the 16-byte IV given (for reproducible tokens).
  std::string encrypt_at(std::string_view plaintext, std::uint64_t timestamp, std::string_view iv) const;
  // Throws InvalidToken for a malformed, foreign or altered token.
  std::string decrypt(std::string_view token) const;
  bool can_decrypt(std::string_view token) const;

  // The first half of the key: Fernet's signing key, also used to sign the
  // server configuration.
  const std::string& signing_key() const { return signing_key_; }

 private:
  std::string signing_key_;
  std::string encryption_key_;
};

}  // namespace lumidrel::security
