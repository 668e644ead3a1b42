/*
 * Starts the system Python as a child with an argument vector and collects its standard output,
 * standard error and exit code, and python_output wraps that for tests that only want the printed
 * text. Both pipes are drained together through poll, so a script that fills one pipe cannot stall
 * while the other is being read.
 */
#include "support/python_peer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace lumidrel::testing {

PythonResult run_python(const std::string& script, const std::vector<std::string>& args) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the Python process except for the dup2 copies on
  // descriptors 1 and 2, which do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_s{SYSTEM_PYTHON, "-c", script};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execv(SYSTEM_PYTHON, argv.data());
    // Reached only when execv failed; 127 becomes the exit code, and _exit skips the parent's
    // atexit handlers and stdio buffers copied into the child.
    _exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The write ends are closed in the parent first, so each read end reaches end of file once the
  // child exits.
  if (pid < 0) throw std::runtime_error("fork failed");

  PythonResult r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are read as well, so the last bytes are taken before a stream is
      // retired on end of file or a read error other than EINTR.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      auto n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal reports -1.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string python_output(const std::string& script, const std::vector<std::string>& args) {
  auto r = run_python(script, args);
  EXPECT_EQ(r.exit_code, 0) << "python failed:\n" << r.err;
  if (r.exit_code != 0) return {};
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

}  // namespace lumidrel::testing
