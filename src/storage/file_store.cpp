#include "storage/file_store.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace lumidrel::storage {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEmptyName = "文件名不能为空";
constexpr const char* kEscapingName = "文件名不能包含绝对路径或上级目录";
constexpr const char* kOutsideRoot = "文件路径超出存储目录";

fs::path resolve_fully(const fs::path& p) {
  std::error_code ec;
  auto out = fs::weakly_canonical(p, ec);
  if (ec) throw UnsafeFileNameError(kOutsideRoot);
  return out;
}

// A drive-qualified name ("C:\x", "c:x") is absolute or drive-relative where
// such names exist, and never a plain name inside the store.
bool has_drive_prefix(std::string_view name) {
  return name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

bool is_within(const fs::path& root, const fs::path& p) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

}  // namespace

FileStore::FileStore(const fs::path& root, std::string_view url_prefix) {
  std::error_code ec;
  auto abs = fs::absolute(root, ec);
  if (ec) abs = root;
  root_ = fs::weakly_canonical(abs, ec);
  if (ec) root_ = abs.lexically_normal();
  // A trailing separator would add an empty last component and defeat the
  // containment comparison.
  if (!root_.has_filename() && root_ != root_.root_path()) root_ = root_.parent_path();

  auto p = url_prefix;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  p = core::strip_trailing_slashes(p);
  url_prefix_ = "/" + std::string(p);
}

fs::path FileStore::resolve(std::string_view name) const {
  if (core::trim(name).empty()) throw UnsafeFileNameError(kEmptyName);
  // A NUL would silently cut the name short at the system call.
  if (name.find('\0') != std::string_view::npos) throw UnsafeFileNameError(kEscapingName);
  std::string rel(name);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  if (rel.front() == '/' || has_drive_prefix(rel)) throw UnsafeFileNameError(kEscapingName);
  for (const auto& seg : core::split(rel, '/'))
    if (seg == "..") throw UnsafeFileNameError(kEscapingName);

  // Symbolic links are followed before the containment check, so a link inside
  // the root that points elsewhere is refused.
  auto resolved = resolve_fully(root_ / rel);
  if (!is_within(root_, resolved)) throw UnsafeFileNameError(kOutsideRoot);
  return resolved;
}

fs::path FileStore::existing_path(std::string_view name) const {
  auto p = resolve(name);
  std::error_code ec;
  if (!fs::exists(p, ec)) throw StoredFileNotFound(std::string(name));
  return p;
}

fs::path FileStore::path_for_new(std::string_view name) const {
  fs::create_directories(root_);
  return resolve(name);
}

StoredFile FileStore::stored_file(std::string_view name) const {
  auto p = existing_path(name);
  return {std::string(name), p, url_prefix_ + "/" + std::string(name)};
}

std::string FileStore::allocate_name(std::string_view extension, std::string_view prefix) {
  auto ext = core::to_lower_ascii(extension);
  ext.erase(0, ext.find_first_not_of('.') == std::string::npos ? ext.size() : ext.find_first_not_of('.'));
  if (ext.empty() || ext.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos)
    throw UnsafeFileNameError("扩展名无效");
  return std::string(prefix) + core::random_hex(16) + "." + ext;
}

}  // namespace lumidrel::storage
