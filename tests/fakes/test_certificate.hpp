#pragma once
// TLS material for fake https servers, made fresh on every run: a throw-away
// certificate authority and a server certificate it signed for 127.0.0.1 and
// localhost, as PEM files in a private temporary folder that goes with the
// object. Test-only: clients trust ca_file() only through their test setting
// (LUMIDREL_TEST_EXTRA_CA_FILE, or HttpRequest::extra_ca_file in process).
#include <filesystem>
#include <string>

namespace lumidrel::fakes {

class TestCertificates {
 public:
  // Throws std::runtime_error when OpenSSL or the file system fails.
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& cert_file() const { return cert_file_; }
  const std::filesystem::path& key_file() const { return key_file_; }
  // Base64 of the SHA-256 of the server key's SubjectPublicKeyInfo, the form
  // Chromium's --ignore-certificate-errors-spki-list takes.
  const std::string& spki_sha256_base64() const { return spki_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  std::filesystem::path cert_file_;
  std::filesystem::path key_file_;
  std::string spki_;
};

}  // namespace lumidrel::fakes
