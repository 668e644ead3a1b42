#include "platform/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace lumidrel::platform {
namespace {

using namespace std::chrono_literals;

// The lines a child wrote on the pipe, collected by a reader thread.
struct Collected {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

bool gone_or_zombie(int pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return true;
  char buf[512] = {};
  auto n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string stat(buf, n);
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0;
}

TEST(ChildProcess, StderrOnlyDiscardsStandardOutput) {
  ChildOptions options;
  options.executable = "/bin/sh";
  options.args = {"-c", "echo out; echo err1 >&2; printf 'err2' >&2"};
  options.output = ChildOutput::stderr_only;
  auto child = ChildProcess::spawn(options);
  Collected got;
  LineReaderThread reader(child->output_fd(), [&](std::string line) {
    std::lock_guard lk(got.mu);
    got.lines.push_back(std::move(line));
  });
  EXPECT_EQ(child->wait_exit(5s), 0);
  EXPECT_TRUE(reader.wait_finished(5s));
  EXPECT_EQ(got.get(), (std::vector<std::string>{"err1", "err2"}));
}

// A leader that ends leaving a helper behind: the helper is killed as the
// leader is reaped, so it neither outlives it nor keeps the pipe open.
TEST(ChildProcess, OwnGroupEndsWithItsLeader) {
  ChildOptions options;
  options.executable = "/bin/sh";
  options.args = {"-c", "sleep 600 & echo $! >&2; exit 3"};
  options.output = ChildOutput::stderr_only;
  options.own_process_group = true;
  auto child = ChildProcess::spawn(options);
  Collected got;
  LineReaderThread reader(child->output_fd(), [&](std::string line) {
    std::lock_guard lk(got.mu);
    got.lines.push_back(std::move(line));
  });
  EXPECT_EQ(child->wait_exit(5s), 3);
  EXPECT_TRUE(reader.wait_finished(5s));
  ASSERT_EQ(got.get().size(), 1u);
  const int helper = std::stoi(got.get()[0]);
  EXPECT_TRUE(testing::eventually([&] { return gone_or_zombie(helper); }));
}

TEST(ChildProcess, KillAndReapEndsTheWholeGroup) {
  ChildOptions options;
  options.executable = "/bin/sh";
  options.args = {"-c", "sleep 600 & echo $! >&2; wait"};
  options.output = ChildOutput::stderr_only;
  options.own_process_group = true;
  auto child = ChildProcess::spawn(options);
  LineReader lines(child->output_fd());
  const int helper = std::stoi(lines.next_line().value_or("0"));
  ASSERT_GT(helper, 0);
  EXPECT_EQ(child->kill_and_reap(), -SIGKILL);
  EXPECT_TRUE(::kill(child->pid(), 0) != 0 && errno == ESRCH) << "the child is left as a zombie";
  EXPECT_EQ(lines.next_line(), std::nullopt);
  EXPECT_TRUE(testing::eventually([&] { return gone_or_zombie(helper); }));
}

// Children that must die with the program start through fork and exec by
// hand; both ways start the child alike.
TEST(ChildProcess, BothWaysOfStartingGiveTheSameChild) {
  for (bool end_with_parent : {false, true}) {
    SCOPED_TRACE(end_with_parent ? "fork and exec" : "posix_spawn");
    ChildOptions options;
    options.executable = "/bin/sh";
    options.args = {"-c", "echo \"$X\"; echo err >&2; read line; echo \"[$line]\"; exit 4"};
    options.extra_env = {{"X", "from env"}};
    options.end_with_parent = end_with_parent;
    auto child = ChildProcess::spawn(options);
    LineReader lines(child->output_fd());
    EXPECT_EQ(lines.next_line(), "from env");
    EXPECT_EQ(lines.next_line(), "err");
    EXPECT_EQ(lines.next_line(), "[]") << "standard input is /dev/null";
    EXPECT_EQ(child->wait_exit(5s), 4);

    options.executable = "/nonexistent/program";
    try {
      ChildProcess::spawn(options);
      ADD_FAILURE() << "a missing program started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENOENT);
    }
  }
}

// The kernel ends such a child when the thread that started it ends, as it
// does when the whole program goes (killed, crashed); others run on.
TEST(ChildProcess, EndWithParentDiesWithTheThreadThatStartedIt) {
  std::unique_ptr<ChildProcess> bound, free_running;
  std::thread([&] {
    ChildOptions options;
    options.executable = "/bin/sleep";
    options.args = {"600"};
    options.kill_on_destroy = true;
    options.end_with_parent = true;
    bound = ChildProcess::spawn(options);
    options.end_with_parent = false;
    free_running = ChildProcess::spawn(options);
  }).join();
  EXPECT_EQ(bound->wait_exit(5s), -SIGKILL);
  EXPECT_EQ(free_running->wait_exit(200ms), std::nullopt);
}

// The way out of the program that runs no destructors still ends every
// child that must not outlive it, with its group; other children stay.
TEST(ChildProcess, KillLiveChildrenEndsTheChildrenThatMustNotOutliveUs) {
  ChildOptions options;
  options.executable = "/bin/sh";
  options.args = {"-c", "sleep 600 & echo $! >&2; wait"};
  options.output = ChildOutput::stderr_only;
  options.own_process_group = true;
  options.kill_on_destroy = true;
  auto registered = ChildProcess::spawn(options);
  LineReader lines(registered->output_fd());
  const int helper = std::stoi(lines.next_line().value_or("0"));
  ASSERT_GT(helper, 0);
  options.kill_on_destroy = false;
  auto unregistered = ChildProcess::spawn(options);
  {
    // One that has already gone is no longer signalled.
    options.kill_on_destroy = true;
    auto gone = ChildProcess::spawn(options);
  }

  kill_live_children();
  EXPECT_EQ(registered->wait_exit(5s), -SIGKILL);
  EXPECT_TRUE(testing::eventually([&] { return gone_or_zombie(helper); }));
  EXPECT_EQ(unregistered->wait_exit(200ms), std::nullopt);
  EXPECT_EQ(unregistered->kill_and_reap(), -SIGKILL);
}

}  // namespace
}  // namespace lumidrel::platform
