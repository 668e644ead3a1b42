#pragma once
// ".db_integrity": "{database digest}:{key digest}:{signature}", the SHA-256 of
// "data.db" and of the local key file, signed with HMAC-SHA256 keyed by the
// session secret. Written once, when missing; its verdict is only reported.
#include <filesystem>
#include <string>
#include <string_view>

namespace lumidrel::security {

struct IntegrityFiles {
  std::filesystem::path integrity_file;
  std::filesystem::path db_file;
  std::filesystem::path key_file;
};

struct IntegrityVerdict {
  bool passed = false;
  std::string message;
};

// Throws when the key file cannot be read or the file cannot be written.
void save_integrity_hash(const IntegrityFiles& files, std::string_view session_secret);
IntegrityVerdict verify_db_integrity(const IntegrityFiles& files, std::string_view session_secret);

// The server's start-up step: creates the file when missing, else verifies it,
// and prints the "[安全]" line either way.
void report_db_integrity_at_start(const IntegrityFiles& files, std::string_view session_secret);

}  // namespace lumidrel::security
