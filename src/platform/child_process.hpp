#pragma once
// Starting and supervising a child process whose standard output and standard
// error arrive merged on one pipe.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumidrel::platform {

struct ChildOptions {
  std::filesystem::path executable;
  std::vector<std::string> args;                   // without the program name
  std::map<std::string, std::string> extra_env;    // added to a copy of our environment
};

class ChildProcess {
 public:
  // Throws std::system_error when the child cannot be started.
  static std::unique_ptr<ChildProcess> spawn(const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Read end of the merged output pipe; owned by this object.
  int output_fd() const { return out_fd_; }

  // The exit status once the child has ended: its exit code, or minus the
  // signal that ended it. nullopt while it runs. Safe from several threads.
  std::optional<int> poll_exit();
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running() { return !poll_exit().has_value(); }
  void terminate();  // SIGTERM
  void kill();       // SIGKILL

 private:
  ChildProcess(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  pid_t pid_;
  int out_fd_;
  std::mutex mu_;
  std::optional<int> status_;
};

// Our own environment with extra_env added or replacing, as the "NAME=value"
// entries an exec call takes (sorted by name).
std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra_env);
// The null-terminated pointer array an exec call takes for its arguments or
// environment. Points into strings, which must outlive it unchanged.
std::vector<char*> exec_array(std::vector<std::string>& strings);

// Splits a byte stream into lines ("\n", with a trailing "\r" removed).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line, or nullopt at the end of the stream.
  std::optional<std::string> next_line();

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace lumidrel::platform
