/*
 * Fernet tokens: AES-128-CBC encryption authenticated by HMAC-SHA256, with a 32-byte key split
 * into signing and encryption halves. Encryption lays out a version byte, a big-endian seconds
 * timestamp, the IV and the ciphertext, appends the HMAC of all of that and base64url-encodes the
 * result. Decryption reverses these steps, checking the MAC before the cipher runs. Bad tokens
 * raise InvalidToken; bad keys raise std::invalid_argument.
 */
#include "security/fernet.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <memory>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace lumidrel::security {

namespace {

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kTimestampSize = 8;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kHmacSize = 32;
constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kHeaderSize = 1 + kTimestampSize + kIvSize;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One EVP cipher pass with its default PKCS#7 padding; the buffer gets one extra block because
// padding can add up to 16 bytes, so a 20-byte plaintext encrypts to 32 bytes.
std::string aes128_cbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view input) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("cipher context allocation failed");
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  auto v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1)
    throw std::runtime_error("cipher initialisation failed");
  std::string out(input.size() + kBlockSize, '\0');
  int n1 = 0;
  int n2 = 0;
  auto o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) {
    // When decrypting, any cipher failure is reported as an invalid token rather than an internal
    // error.
    if (encrypt) throw std::runtime_error("encryption failed");
    throw InvalidToken("bad padding");
  }
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

}  // namespace

Fernet::Fernet(std::string_view key_text) {
  std::string raw;
  try {
    auto t = core::trim(key_text);
    // The key is standard URL-safe base64 with its one "=" of padding.
    if (t.size() != 44 || t.back() != '=') throw std::invalid_argument("length");
    raw = core::base64url_decode(t);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes");
  }
  // Checked again because a 44-character text ending in "==" decodes to only 31 bytes.
  if (raw.size() != 32) throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes");
  // The first 16 bytes sign and the last 16 encrypt.
  signing_key_ = raw.substr(0, 16);
  encryption_key_ = raw.substr(16);
}

std::string Fernet::generate_key() { return core::base64url_encode(core::random_bytes(32)); }

std::string Fernet::encrypt(std::string_view plaintext) const {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Whole seconds since the Unix epoch, and a fresh random IV for each token.
  return encrypt_at(plaintext, static_cast<std::uint64_t>(now.count()), core::random_bytes(kIvSize));
}

std::string Fernet::encrypt_at(std::string_view plaintext, std::uint64_t timestamp, std::string_view iv) const {
  if (iv.size() != kIvSize) throw std::invalid_argument("Fernet IV must be 16 bytes");
  std::string data;
  data.reserve(kHeaderSize + plaintext.size() + kBlockSize + kHmacSize);
  data += static_cast<char>(kVersion);
  // The timestamp goes out as 8 bytes, most significant first: 1 becomes 00 00 00 00 00 00 00 01.
  for (int shift = 56; shift >= 0; shift -= 8) data += static_cast<char>((timestamp >> shift) & 0xFF);
  data += iv;
  data += aes128_cbc(true, encryption_key_, iv, plaintext);
  // The MAC covers everything before it: version, timestamp, IV and ciphertext.
  data += core::hmac_sha256(signing_key_, data);
  return core::base64url_encode(data);
}

std::string Fernet::decrypt(std::string_view token) const {
  std::string data;
  try {
    data = core::base64url_decode(core::trim(token));
  } catch (const std::invalid_argument&) {
    throw InvalidToken("token is not base64");
  }
  // The shortest token holds 25 header bytes, one 16-byte block and the 32-byte MAC, 73 bytes in
  // all.
  if (data.size() < kHeaderSize + kBlockSize + kHmacSize || static_cast<unsigned char>(data[0]) != kVersion)
    throw InvalidToken("not a Fernet token");
  std::string_view body(data.data(), data.size() - kHmacSize);
  std::string_view mac(data.data() + body.size(), kHmacSize);
  // The MAC is checked before anything is decrypted, in constant time.
  if (!core::constant_time_equals(core::hmac_sha256(signing_key_, body), mac)) throw InvalidToken("signature mismatch");
  // The IV starts at offset 9, after the version byte and the timestamp.
  std::string_view iv = body.substr(1 + kTimestampSize, kIvSize);
  std::string_view ciphertext = body.substr(kHeaderSize);
  // CBC needs whole 16-byte blocks, so other lengths are rejected before the cipher sees them.
  if (ciphertext.size() % kBlockSize != 0) throw InvalidToken("ciphertext is not whole blocks");
  return aes128_cbc(false, encryption_key_, iv, ciphertext);
}

bool Fernet::can_decrypt(std::string_view token) const {
  try {
    decrypt(token);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace lumidrel::security
