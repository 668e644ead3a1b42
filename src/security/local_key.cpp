#include "security/local_key.hpp"

#include <stdexcept>

#include "config/config.hpp"
#include "core/files.hpp"

namespace lumidrel::security {

std::filesystem::path get_fernet_key_path(const std::filesystem::path& base_dir) {
  return base_dir / std::string(config::FERNET_KEY_FILE_NAME);
}

std::string get_or_create_fernet_key(const std::filesystem::path& base_dir) {
  auto path = get_fernet_key_path(base_dir);
  if (!std::filesystem::exists(path)) {
    std::filesystem::create_directories(base_dir);
    // A dot-file is already hidden here. If another process created the key
    // first, ours is dropped and theirs is read below.
    core::create_file_exclusive(path, Fernet::generate_key(), 0600);
  }
  return core::read_file(path);
}

Fernet get_fernet(const std::filesystem::path& base_dir) {
  auto key = get_or_create_fernet_key(base_dir);
  try {
    return Fernet(key);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument("本地密钥文件无效 (" + get_fernet_key_path(base_dir).string() + "): " + e.what());
  }
}

}  // namespace lumidrel::security
