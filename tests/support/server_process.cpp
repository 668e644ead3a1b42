/*
 * Runs an installed copy of the program as a child process in a fresh temporary folder and
 * controls it from the test. The constructor installs through cmake, picks the port, builds the
 * environment and argument vectors, sends the child's stdout and stderr to a log file in that
 * folder and, by default, polls until the server answers. wait_exit, stop and the destructor share
 * exited_ and status_, so the child is reaped once. free_port and OccupiedPort give tests a port
 * that was just free or one that is held taken.
 */
#include "support/server_process.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/files.hpp"
#include "platform/child_process.hpp"

namespace lumidrel::testing {

namespace fs = std::filesystem;

// Binding to port 0 lets the kernel pick an unused loopback port, which getsockname reads back;
// the socket is closed before the number is returned.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    throw std::runtime_error("bind for free port failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(s);
  return port;
}

// Unlike free_port, the socket stays bound and listening until release or the destructor, so a
// server started on port_ finds it taken; port 0 again lets the kernel choose.
OccupiedPort::OccupiedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot occupy a loopback port");
  }
  port_ = ntohs(addr.sin_port);
}

OccupiedPort::~OccupiedPort() { release(); }

// Setting fd_ to -1 makes a second release, including the one in the destructor, do nothing.
void OccupiedPort::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Each path is wrapped in single quotes for the shell and the install output is discarded; any
// non-zero status from std::system throws.
void install_copy(const fs::path& dir) {
  // The real install rules lay out the copy, so the tests also prove them.
  std::string cmd = std::string("'") + LUMIDREL_CMAKE_COMMAND + "' --install '" + LUMIDREL_BUILD_DIR + "' --prefix '" +
                    dir.string() + "' >/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cmake --install failed");
}

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

ServerProcess::ServerProcess(Options options) {
  install_copy(dir_.path());
  // Options::port 0 lets free_port choose; any other value, such as one from OccupiedPort, is used
  // as given.
  port_ = options.port ? options.port : free_port();
  log_ = dir_.path() / "server-output.log";

  std::map<std::string, std::string> env{{"LUMIDREL_PORT", std::to_string(port_)},
                                         {"XDG_DATA_HOME", (dir_.path() / "xdg").string()}};
  // Entries from options.env are assigned after the two defaults in the same map, so a test can
  // override LUMIDREL_PORT or XDG_DATA_HOME.
  for (auto& [k, v] : options.env) env[k] = v;
  // The strings and pointer arrays are built before fork, so the child only calls dup2, chdir and
  // execve.
  std::vector<std::string> env_strings = platform::environment_with(env);
  std::vector<char*> envp = platform::exec_array(env_strings);

  auto exe = (dir_.path() / "lumidrel").string();
  std::vector<std::string> args{exe};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = platform::exec_array(args);

  // The log opens with O_CLOEXEC, so the server holds it only through the dup2 copies on stdout
  // and stderr; the child then runs from the installed folder.
  int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::chdir(dir_.path().c_str());
    ::execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(fd);
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // When the server exits or does not answer in time, the exception message carries everything it
  // printed.
  if (options.wait_ready && !wait_ready()) throw std::runtime_error("server did not become ready:\n" + output());
}

ServerProcess::~ServerProcess() {
  // Only a child not yet reaped is killed, and the waitpid after SIGKILL leaves no zombie.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// A 401 also counts as ready, because it is still an answer from the server. Each try gets a 200
// ms connect timeout followed by a 20 ms pause, and a child found to have exited ends the wait
// early with false and is marked reaped.
bool ServerProcess::wait_ready(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  httplib::Client cli("127.0.0.1", port_);
  cli.set_connection_timeout(0, 200000);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto r = cli.Get("/api/status"); r && (r->status == 200 || r->status == 401)) return true;
    if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) {
      exited_ = true;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ServerProcess::wait_exit(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!exited_) {
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      exited_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("process did not exit in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A normal exit gives its status and a death by signal gives minus the signal number, for
  // example -15 after SIGTERM.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
}

int ServerProcess::stop(int timeout_ms) {
  // An already reaped child is not signalled again, and wait_exit then returns its stored status
  // at once.
  if (!exited_) ::kill(pid_, SIGTERM);
  return wait_exit(timeout_ms);
}

// A missing or unreadable log gives an empty string.
std::string ServerProcess::output() const { return core::try_read_file(log_).value_or(""); }

}  // namespace lumidrel::testing
