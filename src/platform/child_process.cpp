#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

extern char** environ;

namespace lumidrel::platform {

std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra_env) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra_env) env[k] = v;
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  return entries;
}

std::vector<char*> exec_array(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

namespace {

// The children that must not outlive the program (kill_on_destroy), for
// kill_live_children(). Never destroyed: the ways out it serves may run
// after static destructors have started.
struct LiveChildren {
  std::mutex mu;
  std::set<ChildProcess*> children;
};
LiveChildren& live_children() {
  static auto* live = new LiveChildren;
  return *live;
}

// What the child needs, prepared before the fork: after it only
// async-signal-safe calls are allowed (another thread may hold the
// allocator's lock).
struct ExecPlan {
  const char* exe;
  char* const* argv;
  char* const* envp;
  int out_fd;
  bool merged;
  bool own_group;
  pid_t parent;
};

// Tells the parent why the child could not be started, and ends it.
[[noreturn]] void fail_exec(int error_fd) {
  const int e = errno;
  [[maybe_unused]] auto n = ::write(error_fd, &e, sizeof e);
  ::_exit(127);
}

[[noreturn]] void exec_child(const ExecPlan& plan, int error_fd) {
  auto fail = [error_fd] { fail_exec(error_fd); };
  if (plan.own_group && ::setpgid(0, 0) != 0) fail();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  // The parent may have ended before the call above took effect.
  if (::getppid() != plan.parent) ::_exit(127);
  // Dispositions we ignore (SIGPIPE) would survive the exec; handled ones
  // are reset by it anyway.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null_in = ::open("/dev/null", O_RDONLY);
  if (null_in < 0 || ::dup2(null_in, 0) < 0) fail();
  if (plan.merged) {
    if (::dup2(plan.out_fd, 1) < 0) fail();
  } else {
    const int null_out = ::open("/dev/null", O_WRONLY);
    if (null_out < 0 || ::dup2(null_out, 1) < 0) fail();
  }
  if (::dup2(plan.out_fd, 2) < 0) fail();
  ::execve(plan.exe, plan.argv, plan.envp);
  fail_exec(error_fd);
}

// fork and exec by hand, for what posix_spawn cannot set up: the parent-death
// signal. Answers the child's id; throws with the reason the exec failed.
pid_t fork_exec(const ExecPlan& plan) {
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(plan, errors[1]);
  const int fork_errno = errno;
  ::close(errors[1]);
  if (pid < 0) {
    ::close(errors[0]);
    throw std::system_error(fork_errno, std::generic_category(), "fork");
  }
  // The pipe closes unread when the exec succeeds; otherwise it carries errno.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(errors[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(errors[0]);
  if (n > 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    throw std::system_error(child_errno, std::generic_category(), std::string("start ") + plan.exe);
  }
  return pid;
}

}  // namespace

void kill_live_children() {
  auto& live = live_children();
  std::lock_guard lk(live.mu);
  for (auto* child : live.children) {
    // A reaped child's number may belong to someone else by now; an ended
    // but unreaped one still holds it, so signalling it is harmless.
    std::lock_guard child_lk(child->mu_);
    if (!child->status_) ::kill(child->group_ ? -child->pid_ : child->pid_, SIGKILL);
  }
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const ChildOptions& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");

  std::vector<std::string> env_strings = environment_with(options.extra_env);
  std::vector<char*> envp = exec_array(env_strings);

  std::string exe = options.executable.string();
  std::vector<std::string> arg_strings{exe};
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = exec_array(arg_strings);

  pid_t pid = 0;
  if (options.end_with_parent) {
    const ExecPlan plan{
        exe.c_str(), argv.data(), envp.data(), fds[1], options.output == ChildOutput::merged, options.own_process_group,
        ::getpid()};
    try {
      pid = fork_exec(plan);
    } catch (...) {
      ::close(fds[0]);
      ::close(fds[1]);
      throw;
    }
    ::close(fds[1]);
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.output == ChildOutput::merged) {
      posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    // The child starts with default signal dispositions and an empty mask,
    // whatever the launcher blocked for its own threads.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.own_process_group) {
      posix_spawnattr_setpgroup(&attr, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::system_error(rc, std::generic_category(), "start " + exe);
    }
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess(pid, fds[0], options));
  if (options.kill_on_destroy) {
    auto& live = live_children();
    std::lock_guard lk(live.mu);
    live.children.insert(child.get());
  }
  return child;
}

ChildProcess::~ChildProcess() {
  if (kill_on_destroy_) {
    auto& live = live_children();
    std::lock_guard lk(live.mu);
    live.children.erase(this);
  }
  if (kill_on_destroy_ && !poll_exit()) kill_and_reap();
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::optional<int> ChildProcess::poll_exit() {
  std::lock_guard lk(mu_);
  if (status_) return status_;
  if (group_) {
    // Look without reaping: while the ended leader is unreaped its number
    // cannot be reused, so the group can still be swept safely.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0)
      return std::nullopt;
    ::kill(-pid_, SIGKILL);
  }
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  } else if (r < 0 && errno == ECHILD) {
    status_ = -1;  // reaped elsewhere; its status is lost
  }
  return status_;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (auto s = poll_exit()) return s;
  // A process file descriptor becomes readable the moment the child ends, so
  // the wait neither sleeps past the end nor wakes up for nothing. The child
  // is unreaped here (only poll_exit reaps), so the number is still its own.
  // (Debian 12's C library declares its wrapper without C linkage: call the
  // kernel directly.)
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    while (true) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{pidfd, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1'000'000)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc != 0 || left.count() <= 0) break;
    }
    ::close(pidfd);
    return poll_exit();
  }
  // Kernels without process file descriptors: look every 10 ms.
  while (true) {
    if (auto s = poll_exit()) return s;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::signal(int sig) {
  // An ended child is left alone: its group was swept as it was reaped. One
  // that ends after this look stays unreaped, its number still its own.
  if (poll_exit()) return;
  ::kill(group_ ? -pid_ : pid_, sig);
}

void ChildProcess::terminate() { signal(SIGTERM); }

void ChildProcess::kill() { signal(SIGKILL); }

int ChildProcess::kill_and_reap() {
  signal(SIGKILL);
  std::lock_guard lk(mu_);
  if (status_) return *status_;
  int st = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? (WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st)) : -1;
  return *status_;
}

namespace {

// Takes the first whole line off buf ("\n", a trailing "\r" removed).
std::optional<std::string> take_complete_line(std::string& buf) {
  auto nl = buf.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = buf.substr(0, nl);
  buf.erase(0, nl + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::optional<std::string> LineReader::next_line() {
  while (true) {
    if (auto line = take_complete_line(buf_)) return line;
    if (eof_) {
      if (buf_.empty()) return std::nullopt;
      std::string line = std::move(buf_);
      buf_.clear();
      return line;
    }
    char chunk[4096];
    auto n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

LineReaderThread::LineReaderThread(int fd, std::function<void(std::string)> on_line)
    : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC)), on_line_(std::move(on_line)) {
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  thread_ = std::thread([this] { run(); });
}

LineReaderThread::~LineReaderThread() {
  stop();
  if (thread_.joinable()) thread_.join();
  ::close(wake_fd_);
}

void LineReaderThread::stop() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

bool LineReaderThread::wait_finished(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [this] { return finished_; });
}

void LineReaderThread::run() {
  std::string buf;
  auto hand_on = [this](std::string line) {
    try {
      on_line_(std::move(line));
    } catch (...) {
    }
  };
  bool ended = false;
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (fds[1].revents & POLLIN)) break;
    char chunk[4096];
    auto n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
    while (auto line = take_complete_line(buf)) hand_on(std::move(*line));
  }
  if (ended && !buf.empty()) hand_on(std::move(buf));
  std::lock_guard lk(mu_);
  finished_ = true;
  cv_.notify_all();
}

}  // namespace lumidrel::platform
