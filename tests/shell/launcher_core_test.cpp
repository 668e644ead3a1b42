/*
 * Tests the launcher's helpers and its output reader. Covered are the bounded tail of child
 * output, the readiness wait that probes the server and pauses after failed connections, and
 * recognition of the child's listening line. Also covered are window centring, update argument
 * parsing, handoff file names, splash pixel conversion and the diagnostic written when the child
 * exits. ServerReadySignal links two threads: run_output_reader raises it on the listening line,
 * and wait_until_ready uses it to cut one pause short. The output reader tests run real /bin/sh
 * children.
 */
#include "shell/launcher_core.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "config/config.hpp"
#include "platform/child_process.hpp"
#include "platform/process_info.hpp"

namespace lumidrel::shell {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(OutputTail, KeepsEightyTrimmedLinesCutTo4000Characters) {
  OutputTail tail;
  // 5000 characters plus trailing spaces: trailing whitespace is trimmed, then the line is cut to
  // 4000 characters.
  tail.add(std::string(5000, 'x') + "   ");
  tail.add("中文 \t");
  EXPECT_EQ(tail.last(80)[0].size(), 4000u);
  EXPECT_EQ(tail.last(1)[0], "中文");
  for (int i = 0; i < 100; ++i) tail.add("line " + std::to_string(i));
  auto all = tail.last(1000);
  ASSERT_EQ(all.size(), 80u);
  EXPECT_EQ(all.front(), "line 20");
  auto last40 = tail.last(40);
  ASSERT_EQ(last40.size(), 40u);
  EXPECT_EQ(last40.front(), "line 60");
  EXPECT_EQ(last40.back(), "line 99");
}

TEST(Readiness, CountsAttemptsAndPausesOnlyAfterFailedConnections) {
  // An empty reply means the connection failed. A reply of 200 or 401 means ready, while 500 or
  // 503 is not ready but causes no pause. Only failed connections pause, and never after the last
  // attempt, so 30 failures give 29 pauses. In the case {503, none, 401}, the 503 brings no pause,
  // the failure brings one, and 401 ends the wait at attempt 3.
  struct Case {
    std::vector<std::optional<int>> replies;  // last one repeats
    bool ready;
    int attempts;
    int pauses;
  } cases[] = {
      {{200}, true, 1, 0},
      {{401}, true, 1, 0},
      {{std::nullopt, std::nullopt, 200}, true, 3, 2},
      {{500}, false, 30, 0},
      {{std::nullopt}, false, 30, 29},
      {{503, std::nullopt, 401}, true, 3, 1},
  };
  // A child that never says it listens waits exactly as with no signal at all.
  for (bool with_silent_signal : {false, true}) {
    for (const auto& c : cases) {
      std::size_t i = 0;
      int probes = 0;
      ServerReadySignal silent;
      auto t0 = std::chrono::steady_clock::now();
      auto r = wait_until_ready(
          [&] {
            ++probes;
            // The index is clamped, so the last reply repeats once the list runs out.
            auto v = c.replies[std::min(i, c.replies.size() - 1)];
            ++i;
            return v;
          },
          30, 2ms, with_silent_signal ? &silent : nullptr);
      auto elapsed = std::chrono::steady_clock::now() - t0;
      SCOPED_TRACE(testing::Message() << "case with " << c.attempts << " attempts, signal " << with_silent_signal);
      EXPECT_EQ(r.ready, c.ready);
      EXPECT_EQ(r.attempts, c.attempts);
      EXPECT_EQ(probes, c.attempts);
      // Each pause must last at least the 2 ms given.
      EXPECT_GE(elapsed, c.pauses * 2ms);
      if (c.pauses == 0) {
        // A case without pauses must not sleep at all; 50 ms leaves room for scheduling.
        EXPECT_LT(elapsed, 50ms);
      }
    }
  }
}

TEST(Readiness, OnlyTheChildsListeningLineForOurPortCounts) {
  // The exact wording is the contract between the two processes.
  EXPECT_EQ(config::server_ready_line(5000), "[启动] 服务已就绪 http://127.0.0.1:5000");
  // The line must match from its start, with only trailing whitespace allowed, and the port must
  // be equal: 50000 begins with 5000 but does not count.
  struct Case {
    std::string line;
    bool counts;
  } cases[] = {
      {"[启动] 服务已就绪 http://127.0.0.1:5000", true},
      {"[启动] 服务已就绪 http://127.0.0.1:5000 \t", true},
      {"[启动] 服务已就绪 http://127.0.0.1:50000", false},
      {"[启动] 服务已就绪 http://127.0.0.1:5001", false},
      // The banner names the address too, but it is printed before the bind.
      {"  后端服务: http://127.0.0.1:5000", false},
      {"[启动] 服务已就绪", false},
      {"x [启动] 服务已就绪 http://127.0.0.1:5000", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_server_ready_line(c.line, 5000), c.counts) << c.line;
}

// Probes that fail until the n-th, which answers 200.
StatusProbe ready_on_probe(int n, int& probes, std::function<void(int)> on_probe = {}) {
  // The probe holds probes by reference so the caller sees the count, and on_probe runs before the
  // reply is chosen.
  return [n, &probes, on_probe]() -> std::optional<int> {
    ++probes;
    if (on_probe) on_probe(probes);
    if (probes >= n) return 200;
    return std::nullopt;
  };
}

TEST(Readiness, TheListeningLineEndsThePauseAfterAFailedProbe) {
  // A pause this long would fail the time check below if it were sat out.
  const auto pause = 30s;

  {  // The line arrives while the first probe is on its way.
    ServerReadySignal signal;
    int probes = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto raise_on_first = [&](int p) {
      // Raised during probe 1, so the signal is already set when the 30 s pause after that failure
      // would begin.
      if (p == 1) signal.raise();
    };
    auto r = wait_until_ready(ready_on_probe(2, probes, raise_on_first), 30, pause, &signal);
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(r.attempts, 2);
    // 10 s is far below the 30 s pause, so passing shows that the pause was skipped.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }
  {  // The line arrives during the pause.
    ServerReadySignal signal;
    int probes = 0;
    std::thread late;
    auto t0 = std::chrono::steady_clock::now();
    auto r = wait_until_ready(ready_on_probe(2, probes,
                                             [&](int p) {
                                               if (p == 1)
                                                 late = std::thread([&] {
                                                   std::this_thread::sleep_for(50ms);
                                                   signal.raise();
                                                 });
                                             }),
                              30, pause, &signal);
    late.join();
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(r.attempts, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }
}

TEST(Readiness, OneListeningLineShortensOnePauseOnly) {
  // Read before the first probe; later failures (a child that died right
  // after binding) still pause, so the output reader keeps its chance to
  // report the exit first.
  ServerReadySignal signal;
  // Raised before any probe, it cuts only the pause after the first failure.
  signal.raise();
  int probes = 0;
  auto t0 = std::chrono::steady_clock::now();
  auto r = wait_until_ready(ready_on_probe(4, probes), 30, 200ms, &signal);
  EXPECT_TRUE(r.ready);
  EXPECT_EQ(r.attempts, 4);
  // Ready on probe 4 means three failures: one pause is skipped and the other two take 200 ms
  // each, so at least 400 ms pass.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2 * 200ms);

  ServerReadySignal never_ready;
  never_ready.raise();
  probes = 0;
  // A raised signal does not mean ready; the limit of 30 attempts still ends the wait.
  r = wait_until_ready(ready_on_probe(1000, probes), 30, 2ms, &never_ready);
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.attempts, 30) << "the line never buys extra probes";
}

TEST(WindowPlacement, CentresAndRoundsDown) {
  // (1920-1400)/2 = 260 and (1080-900)/2 = 90. A window larger than the screen gets negative
  // positions: -120/2 = -60 and -100/2 = -50.
  EXPECT_EQ(centred_position(1920, 1080, 1400, 900), std::make_pair(260, 90));
  EXPECT_EQ(centred_position(1280, 800, 1400, 900), std::make_pair(-60, -50));
  // Rounding is toward negative infinity: -35/2 = -17.5 gives -18 and -133/2 = -66.5 gives -67,
  // whereas plain C++ integer division would give -17 and -66.
  EXPECT_EQ(centred_position(1365, 767, 1400, 900), std::make_pair(-18, -67));
  // A one-pixel surplus halves to 0.5, which rounds down to 0.
  EXPECT_EQ(centred_position(1401, 901, 1400, 900), std::make_pair(0, 0));
}

TEST(InternalUpdateArgs, ParsesMixedArguments) {
  // The unknown "--x" is skipped, and --rollback-notice takes no value. The health file path is
  // normalised, so /tmp/../tmp/h.json becomes /tmp/h.json.
  auto a = parse_internal_update_args({"--x", "--post-update", "u-1", "--rollback-notice", "--health-file",
                                       "/tmp/../tmp/h.json", "--expected-version", "2.7.0"});
  EXPECT_EQ(a.post_update_id, "u-1");
  EXPECT_EQ(a.expected_version, "2.7.0");
  EXPECT_EQ(a.health_file, std::filesystem::path("/tmp/h.json"));
  EXPECT_TRUE(a.rollback_notice);

  // Only an absolute health file is kept.
  auto b = parse_internal_update_args({"--health-file", "relative.json", "--post-update"});
  EXPECT_FALSE(b.health_file) << "a relative health file is dropped";
  EXPECT_FALSE(b.post_update_id) << "a value option in last position is ignored";
  EXPECT_FALSE(b.rollback_notice);
}

TEST(Handoff, FileNameCarriesPidAndRandomHex) {
  auto p = handoff_file_path("/tmp", 4242);
  EXPECT_EQ(p.parent_path(), std::filesystem::path("/tmp/LumidrelUpdater/ui-handoff"));
  // 32 hex digits follow the pid and a dash. Two calls give different paths, so that part is not
  // fixed.
  EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex("4242-[0-9a-f]{32}\\.json")));
  EXPECT_NE(p, handoff_file_path("/tmp", 4242));
  // Not started by a packaging process: the updater waits for us.
  EXPECT_EQ(select_update_wait_pid(), platform::current_pid());
}

TEST(Splash, PremultipliesAndReordersToBlueGreenRedAlpha) {
  // Three RGBA pixels: opaque, alpha 128 and fully transparent.
  const unsigned char rgba[] = {200, 100, 50, 255, 200, 100, 50, 128, 255, 255, 255, 0};
  auto out = premultiplied_bgra(rgba, 3);
  // Each colour is scaled by alpha/255 and written blue, green, red. The opaque pixel simply
  // reverses to 50, 100, 200. At alpha 128, 50*128/255 ≈ 25.1 gives 25, 100 gives 50 and 200 gives
  // 100. Alpha 0 zeroes every colour.
  EXPECT_EQ(out, (std::vector<unsigned char>{50, 100, 200, 255, 25, 50, 100, 128, 0, 0, 0, 0}));
}

// The real reader on a real child process.
struct ReaderRun {
  std::vector<std::pair<std::string, json>> diagnostics;
  std::optional<int> exited_with;
  LauncherFlags flags;
  OutputTail tail;

  ServerReadySignal ready_signal;

  void run(const std::string& script, bool shutdown_first = false) {
    // The script runs under /bin/sh -c, so each test shapes output and exit status freely.
    auto child = platform::ChildProcess::spawn({"/bin/sh", {"-c", script}, {}});
    // Set after the spawn but before reading, as if shutdown had been asked for while the child
    // ran.
    if (shutdown_first) flags.shutdown_requested = true;
    OutputReaderConfig cfg{child.get(),
                           &tail,
                           &flags,
                           [this](const std::string& event, const json& extra) -> std::optional<std::string> {
                             // Records each diagnostic and returns a fixed id, standing in for a
                             // diagnostic writer.
                             diagnostics.emplace_back(event, extra);
                             return "diag-1";
                           },
                           5000,
                           3000ms,
                           [this](int code) { exited_with = code; },
                           &ready_signal};
    // Runs on this thread; the tests read diagnostics, the tail and the exit code right after it
    // returns.
    run_output_reader(cfg);
  }
  // A zero pause returns at once and reports whether the signal had been raised.
  bool ready_signal_raised() { return ready_signal.pause_unless_raised(0ms); }
};

TEST(OutputReader, RaisesTheReadySignalOnTheListeningLineOnly) {
  ReaderRun ready;
  // The banner line names the same address but must not raise the signal; only the second line
  // does.
  ready.run("echo '  后端服务: http://127.0.0.1:5000'; echo '[启动] 服务已就绪 http://127.0.0.1:5000'");
  EXPECT_TRUE(ready.ready_signal_raised());
  EXPECT_EQ(ready.tail.last(1)[0], "[启动] 服务已就绪 http://127.0.0.1:5000") << "still echoed and kept";

  ReaderRun other;
  other.run("echo '  后端服务: http://127.0.0.1:5000'; echo '[启动] 服务已就绪 http://127.0.0.1:5001'");
  // Port 5001 does not match the configured 5000.
  EXPECT_FALSE(other.ready_signal_raised());
}

TEST(OutputReader, CrashIsReportedOnceWithTheTailCut) {
  ReaderRun r;
  // Writes three lines: a plain one, 5000 y's made by printf padding and tr, and one holding byte
  // 0xFF, which is not valid UTF-8. It then exits with status 3.
  r.run("printf 'starting\\n'; printf '%5000s\\n' x | tr ' ' y; printf 'bad \\377 byte\\n'; exit 3");
  ASSERT_EQ(r.diagnostics.size(), 1u);
  EXPECT_EQ(r.diagnostics[0].first, "server_child_exited");
  const auto& extra = r.diagnostics[0].second;
  EXPECT_EQ(extra["phase"], "runtime");
  EXPECT_EQ(extra["returncode"], 3);
  EXPECT_EQ(extra["port"], 5000);
  EXPECT_FALSE(extra.contains("wait_seconds"));
  auto tail = extra["output_tail"];
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_EQ(tail[0], "starting");
  EXPECT_EQ(tail[1].get<std::string>().size(), 4000u);
  // The invalid byte becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(tail[2], "bad \xEF\xBF\xBD byte");
  EXPECT_TRUE(r.flags.issue_logged);
  // A crash writes a diagnostic but does not call the exit callback.
  EXPECT_FALSE(r.exited_with);
}

TEST(OutputReader, HandoffExitEndsTheLauncherWithoutDiagnostic) {
  ReaderRun r;
  // The output closes before the process ends: the status must still be seen.
  r.run("exec >/dev/null 2>&1; sleep 0.3; exit 42");
  // Exit status 42 reaches the exit callback as 0, and no diagnostic is written.
  EXPECT_EQ(r.exited_with, 0);
  EXPECT_TRUE(r.diagnostics.empty());
}

TEST(OutputReader, RequestedShutdownAndEarlierIssueWriteNothing) {
  ReaderRun r;
  // A shutdown requested before the exit keeps the reader from writing a diagnostic.
  r.run("exit 1", /*shutdown_first=*/true);
  EXPECT_TRUE(r.diagnostics.empty());
  ReaderRun r2;
  r2.flags.issue_logged = true;
  // An issue already logged also prevents another diagnostic.
  r2.run("exit 1");
  EXPECT_TRUE(r2.diagnostics.empty());
}

TEST(ChildDiagnostic, StartupPayloadAndWriterFailure) {
  OutputTail tail;
  for (int i = 0; i < 50; ++i) tail.add(std::to_string(i));
  json seen;
  auto id = write_child_diagnostic(
      [&](const std::string&, const json& extra) -> std::optional<std::string> {
        seen = extra;
        return "id";
      },
      "server_startup_timeout", {{"phase", "startup"}, {"wait_seconds", 30}}, 5000, std::nullopt, tail);
  EXPECT_EQ(id, "id");
  EXPECT_EQ(seen["wait_seconds"], 30);
  EXPECT_TRUE(seen["returncode"].is_null());
  // Of the 50 lines, only the last 40 go into the payload, so it starts at "10".
  EXPECT_EQ(seen["output_tail"].size(), 40u);
  EXPECT_EQ(seen["output_tail"][0], "10");

  // A writer that throws yields no id, and the exception does not propagate.
  auto none = write_child_diagnostic(
      [](const std::string&, const json&) -> std::optional<std::string> { throw std::runtime_error("disk full"); },
      "server_child_exited", json::object(), 5000, 1, tail);
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace lumidrel::shell
