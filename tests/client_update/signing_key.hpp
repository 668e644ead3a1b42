#pragma once
// An Ed25519 signing key made for one test run, standing in for the maker's
// update signing key: nothing secret is ever written to the tree.
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/crypto.hpp"

namespace lumidrel::testing {

class SigningKey {
 public:
  SigningKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
      throw std::runtime_error("Ed25519 key generation failed");
    key_.reset(key);
  }

  // The public key as update_public_key.txt holds it: padded Base64 of the
  // 32 raw bytes.
  std::string public_key_text() const {
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &length) != 1) throw std::runtime_error("no public key");
    return core::base64_encode(std::string_view(reinterpret_cast<const char*>(raw), length));
  }

  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
      throw std::runtime_error("Ed25519 signing failed");
    return std::string(reinterpret_cast<const char*>(signature), length);
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace lumidrel::testing
