#pragma once
// Starting and supervising a child process: an argument vector, never a
// shell, with its output read through one pipe.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumidrel::platform {

// What reaches the pipe that output_fd() reads.
enum class ChildOutput {
  merged,       // standard output and standard error together
  stderr_only,  // standard error; standard output goes to /dev/null
};

struct ChildOptions {
  std::filesystem::path executable;
  std::vector<std::string> args;                 // without the program name
  std::map<std::string, std::string> extra_env;  // added to a copy of our environment
  ChildOutput output = ChildOutput::merged;
  // The child leads a process group of its own: terminate(), kill() and
  // kill_and_reap() signal the whole group, and once the child has ended
  // whatever is left of its group is killed as it is reaped. Nothing it
  // started outlives it or keeps the output pipe open.
  bool own_process_group = false;
  // A child still running when its ChildProcess goes is killed and reaped
  // then, whatever way the owner left, and kill_live_children() kills it
  // (and its group) when the program ends. Off for the launcher's server
  // child, whose end the launcher manages itself.
  bool kill_on_destroy = false;
  // The kernel kills the child (SIGKILL) when the thread that started it
  // ends, the whole program included: a crash or a SIGKILL of ours leaves
  // nothing running. The starting thread must therefore outlive the child,
  // as a thread that waits for its child does.
  bool end_with_parent = false;
};

// Kills every child started with kill_on_destroy that is still running,
// with its process group: for the ways out of the program that run no
// destructors. Safe from any thread; the children are not reaped.
void kill_live_children();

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

  // The exit status once the child has ended (and is reaped): its exit code,
  // or minus the signal that ended it. nullopt while it runs. Safe from
  // several threads.
  std::optional<int> poll_exit();
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running() { return !poll_exit().has_value(); }
  void terminate();  // SIGTERM
  void kill();       // SIGKILL
  // SIGKILL, then waits until the child has ended and is reaped (no zombie
  // stays behind); answers its exit status as poll_exit does.
  int kill_and_reap();

 private:
  ChildProcess(pid_t pid, int out_fd, const ChildOptions& options)
      : pid_(pid), out_fd_(out_fd), group_(options.own_process_group), kill_on_destroy_(options.kill_on_destroy) {}
  friend void kill_live_children();
  void signal(int sig);
  pid_t pid_;
  int out_fd_;
  bool group_;
  bool kill_on_destroy_;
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

// Reads lines (as LineReader splits them) from fd on a thread of its own and
// hands each to on_line there, until the stream ends or the reader is
// stopped. The fd stays the caller's. An exception thrown by on_line is
// dropped: a reader that stopped on one would leave the child blocked on a
// full pipe.
class LineReaderThread {
 public:
  LineReaderThread(int fd, std::function<void(std::string)> on_line);
  // Stops reading and joins the thread.
  ~LineReaderThread();
  LineReaderThread(const LineReaderThread&) = delete;
  LineReaderThread& operator=(const LineReaderThread&) = delete;

  // Waits at most timeout for the reading to end; true once the stream has
  // ended and every line has been handed on (or the reader was stopped).
  bool wait_finished(std::chrono::milliseconds timeout);
  // Ends the reading at once, lines still unread included: for a stream that
  // a process we no longer wait for may hold open.
  void stop();

 private:
  void run();
  int fd_;
  int wake_fd_;
  std::function<void(std::string)> on_line_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace lumidrel::platform
