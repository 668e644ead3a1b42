#pragma once
// The secret that signs session cookies and the database integrity record. It is
// kept encrypted with the local key so sessions outlive a restart of the server.
#include <filesystem>
#include <string>

#include "security/fernet.hpp"

namespace lumidrel::security {

// 32 random bytes as 64 lowercase hexadecimal characters.
std::string make_session_secret();

// Reads the persisted secret, or makes and persists a fresh one when the file is
// missing. A file that cannot be read or decrypted is left as it is and a fresh
// secret serves this run; a failure to persist still returns the fresh secret.
// Both cases print a "[安全]" line; this never throws.
std::string load_session_secret(const std::filesystem::path& secret_file, const Fernet& fernet);

}  // namespace lumidrel::security
