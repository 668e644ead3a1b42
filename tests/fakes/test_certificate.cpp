/*
 * Builds a fresh two-level TLS chain at construction. First a P-256 key and a self-signed
 * authority certificate, then a second P-256 key with a server certificate that the authority
 * signs; each certificate is valid from an hour ago for seven days. Both certificates and the
 * server key are written as PEM files into a new mkdtemp folder, and the Base64 SHA-256 of the
 * server key's SPKI is kept. Every failing OpenSSL or file step throws std::runtime_error, and the
 * folder is removed both on that failure and in the destructor.
 */
#include "fakes/test_certificate.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

namespace lumidrel::fakes {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Turns a failed step into a std::runtime_error naming that step; the helpers below report failure
// only this way.
void tls_check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr tls_new_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  tls_check(key != nullptr, "key generation");
  return key;
}

// Builds one extension from OpenSSL config text, with issuer and subject in the context so "hash"
// and "keyid" can be computed from their keys; the extension is freed before the check can throw.
void tls_add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  tls_check(ext != nullptr, "extension");
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  tls_check(ok, "adding an extension");
}

// issuer == nullptr: self-signed.
CertPtr tls_new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool authority) {
  CertPtr cert(X509_new());
  tls_check(cert != nullptr, "certificate");
  X509* x = cert.get();
  // Version value 2 means X.509 v3, which the extensions added below require.
  tls_check(X509_set_version(x, 2) == 1, "version");
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // A random 64-bit serial, so certificates from separate runs do not repeat one serial.
  tls_check(serial && BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) != nullptr,
            "serial");
  // Valid from one hour in the past, so a client clock slightly behind still accepts it, until
  // seven days ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600);
  tls_check(X509_set_pubkey(x, key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Lumidrel tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // For the self-signed authority the certificate is its own signer, so its issuer name is its own
  // subject.
  X509* signer = issuer ? issuer : x;
  tls_check(X509_set_issuer_name(x, X509_get_subject_name(signer)) == 1, "issuer");
  tls_add_ext(x, signer, NID_subject_key_identifier, "hash");
  if (authority) {
    tls_add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    tls_add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    tls_add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    tls_add_ext(x, signer, NID_key_usage, "critical,digitalSignature");
    tls_add_ext(x, signer, NID_ext_key_usage, "serverAuth");
    tls_add_ext(x, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Reads the signer's subject key identifier, which the authority got when it was built.
    tls_add_ext(x, signer, NID_authority_key_identifier, "keyid");
  }
  // Signed with the issuer's key when one is given, otherwise with the certificate's own key.
  tls_check(X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

template <class Write>
void tls_write_pem(const std::filesystem::path& path, Write write) {
  FILE* f = std::fopen(path.c_str(), "wb");
  tls_check(f != nullptr, "opening a file");
  bool ok = write(f);
  // fclose runs even after a failed write, and a failed close also counts as failure, since
  // buffered data may only reach the disk there.
  ok = std::fclose(f) == 0 && ok;
  tls_check(ok, "writing a file");
}

std::string tls_spki(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  tls_check(len > 0, "public key encoding");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  // Base64 needs 4 characters per 3 bytes, rounded up: for 32 digest bytes that is 4 * 11 = 44,
  // plus one for the terminating zero EVP_EncodeBlock writes; n excludes it.
  std::vector<unsigned char> out(4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1);
  int n = EVP_EncodeBlock(out.data(), digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

}  // namespace

TestCertificates::TestCertificates() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumidrel-test-tls-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern becomes the created folder's path.
  tls_check(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
  dir_ = pattern;
  ca_file_ = dir_ / "test-ca.pem";
  cert_file_ = dir_ / "test-server.pem";
  key_file_ = dir_ / "test-server-key.pem";
  // The paths are set before anything here can throw, so the cleanup below knows what to remove.
  try {
    auto ca_key = tls_new_key();
    auto ca = tls_new_cert(ca_key.get(), "Lumidrel test CA", nullptr, nullptr, true);
    auto key = tls_new_key();
    auto cert = tls_new_cert(key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
    tls_write_pem(ca_file_, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
    tls_write_pem(cert_file_, [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1; });
    tls_write_pem(key_file_, [&](FILE* f) {
      return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    spki_ = tls_spki(key.get());
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace lumidrel::fakes
