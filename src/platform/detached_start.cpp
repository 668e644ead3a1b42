/*
 * Starts a program that must outlive us through a double fork. The first child opens a new
 * session, forks the program and exits at once, so the caller reaps only that short-lived process
 * and the program ends up with a parent other than us. A close-on-exec pipe carries the errno of
 * whichever step failed back to the caller, which turns it into an exception. find_on_path
 * resolves a bare program name against a PATH-style folder list.
 */
#include "platform/detached_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/child_process.hpp"

namespace lumidrel::platform {

namespace {

// Runs only in a forked child: errno is read first so the write cannot change it, sent through the
// error pipe, and the child leaves with 127 through _exit, so no atexit handlers or inherited
// stdio buffers run.
[[noreturn]] void report_and_exit(int error_fd) {
  const int e = errno;
  [[maybe_unused]] auto n = ::write(error_fd, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

void start_detached(const std::filesystem::path& executable, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extra_env) {
  // Everything the children touch is prepared here: after fork only
  // async-signal-safe calls are allowed.
  std::vector<std::string> env_strings = environment_with(extra_env);
  std::vector<char*> envp = exec_array(env_strings);
  const std::string exe = executable.string();
  std::vector<std::string> arg_strings{exe};
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<char*> argv = exec_array(arg_strings);

  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::close(errors[0]);
    if (::setsid() < 0) report_and_exit(errors[1]);
    const pid_t program = ::fork();
    if (program < 0) report_and_exit(errors[1]);
    // The intermediate process exits at once so the waitpid below returns promptly; its copy of
    // the error pipe's write end stays open in the program until exec closes it.
    if (program > 0) ::_exit(0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Dispositions and the signal mask survive fork, and the mask survives exec, so the program is
    // given default handling and no blocked signals whatever this process set, such as the
    // termination signals that block_termination_signals blocks.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0)
      report_and_exit(errors[1]);
    ::execve(exe.c_str(), argv.data(), envp.data());
    report_and_exit(errors[1]);
  }
  // Saved before close can overwrite errno; it is only used when fork failed.
  const int fork_errno = errno;
  ::close(errors[1]);
  if (middle < 0) {
    ::close(errors[0]);
    throw std::system_error(fork_errno, std::generic_category(), "fork");
  }
  int st = 0;
  // Reaps the intermediate process, retrying when a signal interrupts the wait; its status is
  // unused, since failures arrive through the pipe.
  while (::waitpid(middle, &st, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes unread once the program's exec succeeded (or both
  // children ended); otherwise it carries the errno of the failed step.
  int child_errno = 0;
  ssize_t n;
  do {
    // Blocks until every write end is closed: a successful exec closes the program's copy and read
    // returns 0, while a failing child writes its errno first.
    n = ::read(errors[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(errors[0]);
  // Any bytes read mean a step failed; the exception carries that errno and the executable path.
  if (n > 0) throw std::system_error(child_errno, std::generic_category(), exe);
}

std::filesystem::path find_on_path(const std::string& name, const std::string& path_list) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  std::size_t start = 0;
  // Uses <= so a trailing ":" still yields one last empty entry; empty entries are skipped rather
  // than taken as the current folder.
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    const std::string folder = path_list.substr(start, end - start);
    if (!folder.empty()) {
      const std::filesystem::path candidate = std::filesystem::path(folder) / name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return {};
}

}  // namespace lumidrel::platform
