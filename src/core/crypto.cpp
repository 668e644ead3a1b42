/*
 * Provides random bytes, hex and base64 coding, SHA-256 and HMAC-SHA256 digests and a
 * timing-independent comparison, mostly by calling OpenSSL. Both base64 encoders share one
 * table-driven routine that swaps '+' and '/' for '-' and '_' in the URL form and can leave out
 * '=' padding. The URL decoder is lenient and accepts either alphabet, while the standard decoder
 * checks length, padding and alphabet itself before handing the text to OpenSSL's block decoder.
 * The file hash streams blocks through an OpenSSL digest context.
 */
#include "core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace lumidrel::core {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // The n check lets a zero-length request return an empty string without touching the random
  // source.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("random source failed");
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // Each byte becomes two digits, high nibble first: byte 0xA7 gives "a7".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string random_hex(std::size_t n_bytes) { return to_hex(random_bytes(n_bytes)); }

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string b64_encode(std::string_view in, bool url, bool pad) {
  std::string out;
  // Every full or partial 3-byte group takes 4 characters: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // emit keeps only the low 6 bits of v, so callers pass shifted values and leave the masking
  // here.
  auto emit = [&](unsigned v) {
    char c = kB64[v & 63];
    if (url && c == '+') c = '-';
    if (url && c == '/') c = '_';
    out += c;
  };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    emit(v >> 18);
    emit(v >> 12);
    emit(v >> 6);
    emit(v);
  }
  std::size_t rest = in.size() - i;
  // One leftover byte is 8 bits, carried by two characters (12 bits, the low 4 zero), with "=="
  // completing the group when padding is on.
  if (rest == 1) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    emit(v >> 18);
    emit(v >> 12);
    if (pad) out += "==";
  } else if (rest == 2) {
    // Two leftover bytes are 16 bits, carried by three characters and one '='.
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    emit(v >> 18);
    emit(v >> 12);
    emit(v >> 6);
    if (pad) out += '=';
  }
  return out;
}

// Both alphabets map here: '-' and '+' both give 62, '_' and '/' both 63, anything else -1.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64url_encode(std::string_view bytes, bool pad) { return b64_encode(bytes, true, pad); }
std::string base64_encode(std::string_view bytes) { return b64_encode(bytes, false, true); }

std::string base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Once padding is stripped, a lone final character holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) throw std::invalid_argument("invalid base64 length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64_value(c);
    if (v < 0) throw std::invalid_argument("invalid base64 character");
    // A byte is taken whenever 8 bits are pending: for "QQ" the second character leaves bits at
    // 12, acc >> 4 gives one byte, and the 4 remaining bits are dropped.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  // Only whole 4-character groups are accepted, so unpadded text is refused here.
  if (text.size() % 4 != 0) throw std::invalid_argument("invalid base64 length");
  // At most two trailing '=' count as padding; a third is checked as an ordinary character and
  // refused.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) throw std::invalid_argument("invalid base64 character");
  }
  // Empty text decodes to an empty string without calling OpenSSL.
  if (text.empty()) return {};
  // Validated above, so OpenSSL's block decoder (several times faster than a
  // byte loop on the multi-megabyte images relays send) sees only clean input.
  std::string out(text.size() / 4 * 3, '\0');
  // EVP_DecodeBlock writes 3 bytes per group, counting '=' as zero bits, so its count must equal
  // the buffer size and the padding bytes are cut afterwards: "QQ==" gives 3 bytes, less 2,
  // leaving 1.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) throw std::invalid_argument("invalid base64");
  out.resize(out.size() - pad);
  return out;
}

// Returns the raw 32-byte MAC, not hex.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), md, &len))
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // Lengths are compared openly and only the contents in constant time; two empty inputs match
  // without calling CRYPTO_memcmp.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256 unavailable");
  std::string block(std::size_t{1048576}, '\0');
  // A short final read still hashes its gcount bytes; reaching end of file ends the loop without
  // setting bad(), so only a real read error throws below.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    auto n = in.gcount();
    if (n > 0) EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
  }
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "read " + path.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace lumidrel::core
