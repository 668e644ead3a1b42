/*
 * Provides whole-file reads and an atomic replace built on POSIX calls. write_file_atomic writes a
 * sibling named target plus ".tmp-" and random hex. It retries writes interrupted by signals and
 * continues after short writes, then syncs, closes and renames over the target. On a failure after
 * the temporary is opened, it unlinks that file and throws std::system_error carrying the saved
 * errno. read_file copies the stream into a string, and try_read_file turns any exception into
 * nullopt.
 */
#include "foundation/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "foundation/crypto.hpp"

namespace lumidrel::foundation {

namespace {
[[noreturn]] void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }
}  // namespace

void write_file_atomic(const std::filesystem::path& target, std::string_view content) {
  auto tmp = target;
  tmp += ".tmp-" + random_hex(6);
  // O_TRUNC empties a leftover temporary file of the same name; 0644 is reduced by the process
  // umask.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw_errno("open " + tmp.string());
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    auto n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close and unlink may overwrite it.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::system_error(e, std::generic_category(), "write " + tmp.string());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), "flush " + tmp.string());
  }
  // The temporary file is in the target's folder, so rename replaces the target in one step on the
  // same file system.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), "rename to " + target.string());
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // ifstream does not promise to set errno, so a zero errno is reported as ENOENT.
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "open " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only a stream-level read failure is reported; an empty file returns an empty string.
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "read " + path.string());
  return ss.str();
}

std::optional<std::string> try_read_file(const std::filesystem::path& path) {
  try {
    return read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace lumidrel::foundation
