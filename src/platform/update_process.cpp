/*
 * Implements the updater's process and file operations over POSIX and Linux calls. Liveness
 * combines waitpid, which reaps our own ended children, kill(pid, 0) and the state letter in
 * /proc/<pid>/stat; the exit wait builds on it. launch_detached prepares every argument,
 * environment and group array before fork, and a close-on-exec pipe brings the child's errno back.
 * run_and_wait drives a ChildProcess while a LineReaderThread drains it. Failures become
 * std::system_error through fail, which reads errno.
 */
#include "platform/update_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "platform/child_process.hpp"

namespace lumidrel::platform {

namespace {

// Reads errno at the call, so callers that close a descriptor first save and restore errno before
// calling it.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// The state letter of /proc/<pid>/stat (after the command's closing paren,
// which the command name itself may contain).
char proc_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // 0 stands for an unreadable stat file, as when the process is already gone.
  if (!std::getline(in, line)) return 0;
  // The last ")" is used because the command name may itself hold ")" or spaces: for "42 (my) app)
  // S 1", rfind lands on the ")" before " S" and the state is 'S'.
  auto paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return 0;
  return line[paren + 2];
}

}  // namespace

std::optional<unsigned long long> process_start_ticks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto paren = line.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  // Fields after the command: state is field 3, starttime field 22.
  std::size_t pos = paren + 2;
  // Each step moves pos past one space, so fields 3 through 21 are skipped in 19 steps and pos
  // ends at the start of field 22.
  for (int field = 3; field < 22; ++field) {
    pos = line.find(' ', pos);
    if (pos == std::string::npos) return std::nullopt;
    ++pos;
  }
  try {
    // Non-numeric text makes stoull throw, which is reported as nullopt.
    return std::stoull(line.substr(pos, line.find(' ', pos) - pos));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool process_running(int pid) {
  if (pid <= 0) return false;
  int status = 0;
  // WNOHANG reaps one of our children that has ended without blocking; for a pid that is not our
  // child it fails and the checks below decide.
  pid_t reaped = ::waitpid(pid, &status, WNOHANG);
  if (reaped == pid) return false;  // our child, now reaped
  // EPERM means the process exists but belongs to another user, so it still counts as present.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  char state = proc_state(pid);
  // 'Z' is a zombie and 'X' a dead task; an unreadable stat file (0) also counts as ended.
  return state != 0 && state != 'Z' && state != 'X';
}

bool wait_process_exit(int pid, std::chrono::milliseconds timeout) {
  if (!process_running(pid)) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
#ifdef SYS_pidfd_open
  // When pidfd_open is not defined or fails, the 20 ms polling loop below is used instead.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    // Readable once the process has ended (a zombie included).
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Clamped to 0 because a negative poll timeout would wait forever.
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      // The running check also catches an end that the poll did not report, for example after an
      // interrupted poll.
      if (r > 0 || !process_running(pid)) {
        ::close(fd);
        process_running(pid);  // reaps a child of ours
        return true;
      }
      // A timeout or a poll error other than EINTR leaves the loop; EINTR retries with the
      // recomputed time left.
      if (r == 0 || (r < 0 && errno != EINTR)) break;
    }
    ::close(fd);
    return !process_running(pid);
  }
#endif
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_running(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !process_running(pid);
}

void terminate_process(int pid) {
  if (pid <= 0) return;
  // ESRCH means the process is already gone, which is not an error.
  if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) fail("kill " + std::to_string(pid));
}

int launch_detached(const std::filesystem::path& executable, const std::vector<std::string>& args,
                    const std::optional<UserIdentity>& as_user, const std::map<std::string, std::string>& extra_env) {
  std::vector<std::string> argv{executable.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto argv_ptrs = exec_array(argv);
  auto env = environment_with(extra_env);
  auto env_ptrs = exec_array(env);
  // Everything the child needs is prepared before the fork.
  std::vector<gid_t> groups;
  if (as_user) {
    if (passwd* pw = ::getpwuid(as_user->uid)) {
      // Starts with room for 64 groups; when that is too small, getgrouplist returns -1 and stores
      // the needed count in n, so the list is resized and fetched again.
      int n = 64;
      groups.resize(static_cast<std::size_t>(n));
      if (::getgrouplist(pw->pw_name, as_user->gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<std::size_t>(n));
        ::getgrouplist(pw->pw_name, as_user->gid, groups.data(), &n);
      }
      // Trims to the count reported; std::max keeps a negative n from wrapping into a huge size.
      groups.resize(static_cast<std::size_t>(std::max(n, 0)));
    }
    // Without a passwd entry or any groups, the user's primary group alone is set.
    if (groups.empty()) groups.push_back(as_user->gid);
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe");
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    fail("fork");
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    int err = 0;
    ::setsid();
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    // Groups, then gid, then uid: once the uid is dropped the process can no longer change its
    // groups or gid. The switch is skipped when already running as that user.
    if (as_user && ::getuid() != as_user->uid) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(as_user->gid) != 0 || ::setuid(as_user->uid) != 0)
        err = errno;
    }
    if (err == 0) {
      ::execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
      err = errno;
    }
    [[maybe_unused]] auto w = ::write(pipe_fds[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(pipe_fds[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  // A whole errno value means the child failed; it is reaped before throwing so no zombie stays.
  // On success the child is left unreaped, and process_running or wait_process_exit can reap it
  // later.
  if (n == sizeof err) {
    ::waitpid(pid, nullptr, 0);
    errno = err;
    fail("start " + executable.string());
  }
  return pid;
}

int run_and_wait(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  ChildOptions options;
  options.executable = executable;
  options.args = args;
  auto child = ChildProcess::spawn(options);
  // Drain the output so the child never blocks on a full pipe.
  LineReaderThread reader(child->output_fd(), [](std::string) {});
  while (true) {
    // Waits in one-hour slices until a status appears; a signal death comes back as minus the
    // signal, so SIGKILL gives 128 - (-9) = 137.
    if (auto status = child->wait_exit(std::chrono::hours(1))) return *status < 0 ? 128 - *status : *status;
  }
}

std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& path) {
  // Created with mode 0644 when missing; O_APPEND keeps the one-byte write at the end.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) fail("open " + path.string());
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size == 0) {
    char zero = 0;
    if (::write(fd, &zero, 1) == 1) ::fsync(fd);
  }
  // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK, which becomes nullopt
  // instead of blocking.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::nullopt;
    errno = e;
    fail("lock " + path.string());
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  // A moved-from lock holds -1 and releases nothing.
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

void fsync_directory(const std::filesystem::path& folder) {
  // An empty path stands for the current folder.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("open folder " + folder.string());
  int r = ::fsync(fd);
  // errno is saved before close, which may change it, so the exception reports the fsync error.
  int e = errno;
  ::close(fd);
  if (r != 0) {
    errno = e;
    fail("sync folder " + folder.string());
  }
}

void fsync_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open " + file.string());
  int r = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (r != 0) {
    errno = e;
    fail("sync " + file.string());
  }
}

bool is_private_folder(const std::filesystem::path& folder, uid_t uid) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // 077 masks the group and other permission bits, so any one of them set fails the test; lstat
  // makes a symbolic link to a folder fail S_ISDIR.
  return st.st_uid == uid && (st.st_mode & 077) == 0;
}

UserIdentity invoking_user() {
  UserIdentity me{::getuid(), ::getgid()};
  const char* pk = std::getenv("PKEXEC_UID");
  // PKEXEC_UID is only read when the effective uid is root, and only a whole non-negative decimal
  // number is taken: "1000" is used, "1000x" is ignored.
  if (::geteuid() == 0 && pk && *pk) {
    char* end = nullptr;
    long uid = std::strtol(pk, &end, 10);
    if (end && *end == '\0' && uid >= 0) {
      me.uid = static_cast<uid_t>(uid);
      // The group comes from that user's passwd entry; without one the real gid stays.
      if (passwd* pw = ::getpwuid(me.uid)) me.gid = pw->pw_gid;
    }
  }
  return me;
}

}  // namespace lumidrel::platform
