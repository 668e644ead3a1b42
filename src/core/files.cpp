/*
 * Writes, replaces, creates and reads files through POSIX calls, raising std::system_error with
 * the errno on failure. Replacement writes a uniquely named temporary beside the target, flushes
 * it to disk and renames it over the target, unlinking the temporary on failure so readers see
 * either the old or the new whole file. Exclusive creation links the temporary to the target name
 * so only one racing writer wins, and falls back to O_EXCL creation where hard links are refused.
 * NewFileWriter deletes its file unless close succeeds.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/crypto.hpp"

namespace lumidrel::core {

namespace {
// Must run straight after the failing call, before anything else can change errno.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Writes content to a fresh temporary file beside target and flushes it to disk;
// returns its path. On failure nothing is left behind.
// Writes everything, retrying after interruptions; 0 or the failing errno.
int write_all(int fd, std::string_view data) {
  // Returning the errno instead of throwing lets callers close and unlink first while keeping the
  // original error; short writes advance p and loop.
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    auto n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

void write_temp(const std::filesystem::path& tmp, std::string_view content, unsigned mode) {
  // O_EXCL refuses an existing path, so a temporary never truncates another file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) throw_errno("open " + tmp.string());
  if (int e = write_all(fd, content); e != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), "write " + tmp.string());
  }
  // Data reaches the disk before any rename makes it visible; errno is saved before unlink can
  // change it.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), "flush " + tmp.string());
  }
}

std::filesystem::path write_temp_beside(const std::filesystem::path& target, std::string_view content, unsigned mode) {
  auto tmp = target;
  // Six random bytes give a 12-digit suffix in the target's own directory, so the rename stays on
  // one file system.
  tmp += ".tmp-" + random_hex(6);
  write_temp(tmp, content, mode);
  return tmp;
}

void rename_or_remove(const std::filesystem::path& tmp, const std::filesystem::path& target) {
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), "rename to " + target.string());
  }
}
}  // namespace

void write_file_atomic(const std::filesystem::path& target, std::string_view content, unsigned mode) {
  rename_or_remove(write_temp_beside(target, content, mode), target);
}

void write_file_atomic_via(const std::filesystem::path& target, const std::filesystem::path& temporary,
                           std::string_view content, unsigned mode) {
  write_temp(temporary, content, mode);
  rename_or_remove(temporary, target);
}

void move_file_into_place(const std::filesystem::path& source, const std::filesystem::path& target) {
  // O_NOFOLLOW makes the open fail if source is a symbolic link.
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw_errno("open " + source.string());
  // What the writer left in the page cache reaches the disk before the name
  // that makes it visible does.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "flush " + source.string());
  }
  ::close(fd);
  // A failed rename here leaves source in place, unlike rename_or_remove.
  if (::rename(source.c_str(), target.c_str()) != 0) throw_errno("rename to " + target.string());
}

bool create_file_exclusive(const std::filesystem::path& target, std::string_view content, unsigned mode) {
  auto tmp = write_temp_beside(target, content, mode);
  // link() never replaces an existing name, so two processes creating the same
  // file at once agree on one winner.
  int rc = ::link(tmp.c_str(), target.c_str());
  // Captured before unlink can overwrite it.
  int e = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return true;
  // A name already taken is reported as false, not thrown.
  if (e == EEXIST) return false;
  if (e != EPERM && e != EOPNOTSUPP) throw std::system_error(e, std::generic_category(), "create " + target.string());
  // A file system without hard links: exclusive creation of the name itself,
  // where a reader may briefly see the file before it is complete.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw_errno("create " + target.string());
  }
  // Each call runs even after an earlier step fails, so the descriptor is always closed, and a
  // false from any step carries through.
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    int err = errno;
    ::unlink(target.c_str());
    throw std::system_error(err, std::generic_category(), "write " + target.string());
  }
  return true;
}

NewFileWriter::NewFileWriter(std::filesystem::path path, unsigned mode) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd_ < 0) throw_errno("create " + path_.string());
}

// A writer still open at destruction is abandoned: its file is closed and deleted.
NewFileWriter::~NewFileWriter() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
}

void NewFileWriter::write(std::string_view data) {
  if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "write " + path_.string());
  while (!data.empty()) {
    auto n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write " + path_.string());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uintmax_t>(n);
  }
}

void NewFileWriter::close() {
  if (fd_ < 0) return;
  int rc = ::close(fd_);
  // Cleared before checking rc, so the destructor never closes or unlinks a second time.
  fd_ = -1;
  if (rc != 0) {
    int e = errno;
    ::unlink(path_.c_str());
    throw std::system_error(e, std::generic_category(), "close " + path_.string());
  }
}

void write_new_file(const std::filesystem::path& path, std::string_view content, unsigned mode) {
  // If write throws, the destructor removes the partial file.
  NewFileWriter out(path, mode);
  out.write(content);
  out.close();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // ENOENT is reported when the stream leaves errno at zero.
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "open " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "read " + path.string());
  return ss.str();
}

std::optional<std::string> try_read_file(const std::filesystem::path& path) {
  try {
    // Any std::exception, not only a missing file, becomes nullopt.
    return read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void append_to_file(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw_errno("open " + path.string());
  int e = write_all(fd, data);
  ::close(fd);
  if (e != 0) throw std::system_error(e, std::generic_category(), "write " + path.string());
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
std::string lower_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // Lower-casing makes the lookups case-insensitive, so photo.JPG matches ".jpg".
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}
}  // namespace

std::string image_content_type_for(const std::filesystem::path& path) {
  const auto ext = lower_extension(path);
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".tif" || ext == ".tiff") return "image/tiff";
  if (ext == ".gif") return "image/gif";
  return "application/octet-stream";
}

std::string content_type_for(const std::filesystem::path& path) {
  const auto ext = lower_extension(path);
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".woff2") return "font/woff2";
  // Unlisted extensions fall through to the image table, ending at application/octet-stream.
  return image_content_type_for(path);
}

}  // namespace lumidrel::core
