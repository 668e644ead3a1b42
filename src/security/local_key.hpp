#pragma once
// The local key: one Fernet key per installation, kept in BASE_DIR/.fernet_key,
// that encrypts every secret the client stores on disk.
#include <filesystem>
#include <string>

#include "security/fernet.hpp"

namespace lumidrel::security {

std::filesystem::path get_fernet_key_path(const std::filesystem::path& base_dir);
// The key file's bytes, exactly as stored; the file is created first (with a
// fresh key, readable by its owner only) when it is missing. Throws
// std::system_error when the file cannot be created or read.
std::string get_or_create_fernet_key(const std::filesystem::path& base_dir);
// A codec for the local key. Throws std::invalid_argument when the file does not
// hold a valid key: nothing stored could be decrypted, so start-up stops.
Fernet get_fernet(const std::filesystem::path& base_dir);

}  // namespace lumidrel::security
