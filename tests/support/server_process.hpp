#pragma once
// Runs the real program for end-to-end tests: an installed copy in a temporary
// folder (executable and resources copied from the build folder), started as
// `lumidrel --server-only` on a free port, with its output captured.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace lumidrel::testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// Holds a listening socket on a free loopback port (never answering), so a
// server started on that port finds it taken.
class OccupiedPort {
 public:
  OccupiedPort();
  ~OccupiedPort();
  OccupiedPort(const OccupiedPort&) = delete;
  OccupiedPort& operator=(const OccupiedPort&) = delete;
  int port() const { return port_; }
  void release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ServerProcess {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // added to (or replacing) the test's environment
    std::vector<std::string> args{"--server-only"};
    int port = 0;  // 0: pick a free port
    bool wait_ready = true;
  };

  ServerProcess();
  explicit ServerProcess(Options options);
  ~ServerProcess();

  const std::filesystem::path& base_dir() const { return dir_.path(); }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits until GET /api/status answers; false after the timeout.
  bool wait_ready(int timeout_ms = 15000);
  // Sends SIGTERM and waits; returns the exit status (or -signal).
  int stop(int timeout_ms = 5000);
  // Waits for the process to end by itself; returns its exit status.
  int wait_exit(int timeout_ms = 5000);
  // Everything the process printed so far (stdout and stderr merged).
  std::string output() const;

 private:
  TempDir dir_;
  std::filesystem::path log_;
  int port_ = 0;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

// Copies the built executable and resource folders into dir, like `cmake --install`.
void install_copy(const std::filesystem::path& dir);

}  // namespace lumidrel::testing
