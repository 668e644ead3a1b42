#include "platform/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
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

}  // namespace
}  // namespace lumidrel::platform
