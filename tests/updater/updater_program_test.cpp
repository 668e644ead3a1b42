// The real updater program against a temporary installation of real
// (shell) executables: both modes, the failures that must leave a working
// client, and elevation through a fake pkexec on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "update_engine/installation.hpp"

namespace fs = std::filesystem;
using lumidrel::testing::client_script;
using lumidrel::testing::eventually;
using lumidrel::testing::write_program;
using nlohmann::json;

namespace {

constexpr unsigned NOBODY = 65534;

struct Outcome {
  int exit_code = -1;
  std::string output;
};

Outcome run_program(const fs::path& exe, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {}) {
  lumidrel::platform::ChildOptions o;
  o.executable = exe;
  o.args = args;
  o.extra_env = env;
  o.kill_on_destroy = true;
  auto child = lumidrel::platform::ChildProcess::spawn(o);
  Outcome out;
  std::mutex mu;
  lumidrel::platform::LineReaderThread reader(child->output_fd(), [&](std::string line) {
    std::lock_guard lk(mu);
    out.output += line + "\n";
  });
  auto status = child->wait_exit(std::chrono::seconds(60));
  reader.wait_finished(std::chrono::seconds(5));
  std::lock_guard lk(mu);
  out.exit_code = status.value_or(-1000);
  return out;
}

class UpdaterProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir.path().c_str(), 0755);
    install = dir.path() / "install";
    root = dir.path() / "LumidrelUpdater";
    run = root / "run1";
    fs::create_directories(run);
    ::chmod(root.c_str(), 0700);
    ::chmod(run.c_str(), 0700);
    write_program(install / "lumidrel", OLD);
    set_candidate(NEW);
  }

  void set_candidate(const std::string& content) {
    write_program(run / "candidate", content, 0644);
    job["expected_sha256"] = lumidrel::core::to_hex(lumidrel::core::sha256(content));
  }

  fs::path write_job() {
    job["update_id"] = "u1";
    job["version"] = "2.0";
    if (!job.contains("mode")) job["mode"] = "replace";
    job["temp_dir"] = run.string();
    job["installed_exe"] = (install / "lumidrel").string();
    if (!job.contains("candidate")) job["candidate"] = (run / "candidate").string();
    job["parent_pid"] = 0;
    job["health_timeout"] = 5;
    lumidrel::core::write_file_atomic(run / "job.json", job.dump());
    return run / "job.json";
  }

  json status() { return json::parse(lumidrel::core::read_file(run / "updater-status.json")); }
  std::string notices() { return lumidrel::core::try_read_file(dir.path() / "rollback-notices").value_or(""); }
  std::vector<std::string> log_events() {
    std::vector<std::string> events;
    for (const auto& line : lumidrel::core::split(lumidrel::core::read_file(run / "updater.log"), '\n'))
      if (!line.empty()) events.push_back(json::parse(line).at("event").get<std::string>());
    return events;
  }

  const fs::path updater = UPDATER_EXE;
  const std::string OLD = client_script("1.0");
  const std::string NEW = client_script("2.0");
  lumidrel::testing::TempDir dir;
  fs::path install, root, run;
  json job = json::object();
};

TEST_F(UpdaterProgram, ReplacesTheClientAndReportsComplete) {
  auto r = run_program(updater, {"--job", write_job().string()});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(lumidrel::core::read_file(install / "lumidrel"), NEW);
  EXPECT_EQ(status()["status"], "complete");
  EXPECT_EQ(status()["message"], "");
  EXPECT_EQ(log_events(), (std::vector<std::string>{"started", "complete"}));
  EXPECT_EQ(json::parse(lumidrel::core::read_file(run / "healthy.json"))["version"], "2.0");
}

TEST_F(UpdaterProgram, UnhealthyVersionIsRolledBackAndTheOldStarted) {
  set_candidate(client_script("2.0", /*writes_health=*/false));
  job["health_timeout"] = 0.3;
  auto path = write_job();
  job["health_timeout"] = 0.3;
  lumidrel::core::write_file_atomic(path, job.dump());
  auto r = run_program(updater, {"--job", path.string()});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_EQ(lumidrel::core::read_file(install / "lumidrel"), OLD);
  EXPECT_EQ(status()["status"], "failed");
  EXPECT_EQ(status()["message"], "health file was not created");
  // The old client is started detached; it notes the notice on its own time.
  EXPECT_TRUE(eventually([&] { return notices() == "1.0\n"; })) << notices();
}

TEST_F(UpdaterProgram, FailureBeforeTheSwapStartsTheInstalledClient) {
  write_job();
  // The candidate changed after the job was written: refused before anything
  // is touched, and the user is not left without a client.
  write_program(run / "candidate", client_script("6.6.6"), 0644);
  auto r = run_program(updater, {"--job", (run / "job.json").string()});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_EQ(lumidrel::core::read_file(install / "lumidrel"), OLD);
  EXPECT_EQ(status()["message"].get<std::string>().rfind("candidate SHA256 mismatch", 0), 0u);
  // The old client is started detached; it notes the notice on its own time.
  EXPECT_TRUE(eventually([&] { return notices() == "1.0\n"; })) << notices();
}

TEST_F(UpdaterProgram, InvalidJobFailsWithoutStatusFile) {
  job["candidate"] = (dir.path() / "candidate").string();
  auto r = run_program(updater, {"--job", write_job().string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find("Invalid update job: candidate must be inside temp_dir"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(run / "updater-status.json"));
  EXPECT_EQ(run_program(updater, {}).exit_code, 1);
}

TEST_F(UpdaterProgram, AlternateModeInstallsBesideAndLeavesTheClient) {
  job["mode"] = "alternate";
  job["alternate_dir"] = (dir.path() / "alt").string();
  auto r = run_program(updater, {"--job", write_job().string()});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(lumidrel::core::read_file(dir.path() / "alt" / "lumidrel"), NEW);
  EXPECT_EQ(fs::status(dir.path() / "alt" / "lumidrel").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(lumidrel::core::read_file(install / "lumidrel"), OLD);
}

// ---- elevation ---------------------------------------------------------------
//
// The updater runs as an ordinary user (nobody) on an installation only root
// may write. A fake pkexec on PATH stands in for polkit: it hands its command
// to a broker of the test (running as root, as polkit's helper does), which
// runs it with PKEXEC_UID set and passes its exit code back; or it answers
// 126, as pkexec does when the user dismisses the prompt.
class Elevation : public UpdaterProgram {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the updater as another user";
    UpdaterProgram::SetUp();
    spool = dir.path() / "spool";
    fs::create_directories(spool);
    ::chmod(spool.c_str(), 0777);
    bin = dir.path() / "bin";
    write_program(bin / "pkexec",
                  "#!/bin/sh\nspool='" + spool.string() +
                      "'\n[ -f \"$spool/decline\" ] && exit 126\n"
                      "printf '%s\\n' \"$@\" > \"$spool/request.tmp\" && mv \"$spool/request.tmp\" \"$spool/request\"\n"
                      "while [ ! -f \"$spool/answer\" ]; do sleep 0.02; done\nexit $(cat \"$spool/answer\")\n");
    // The user's own folders belong to the user.
    for (const auto& p : {root, run}) ::chown(p.c_str(), NOBODY, NOBODY);
    for (const auto& entry : fs::directory_iterator(run)) ::chown(entry.path().c_str(), NOBODY, NOBODY);
    OLD_FOR_USER = client_script("1.0", true, (spool / "rollback-notices").string());
    write_program(install / "lumidrel", OLD_FOR_USER);
  }

  void TearDown() override {
    stop = true;
    if (broker.joinable()) broker.join();
  }

  void start_broker() {
    broker = std::thread([this] {
      if (!eventually([&] { return stop.load() || fs::exists(spool / "request"); }, std::chrono::seconds(60))) return;
      if (stop) return;
      auto lines = lumidrel::core::split(lumidrel::core::read_file(spool / "request"), '\n');
      std::vector<std::string> args;
      for (const auto& l : lines)
        if (!l.empty()) args.push_back(l);
      requested = args;
      // As pkexec does: an almost empty environment, and the caller's uid.
      args.insert(args.begin(), {"-i", "PATH=/usr/bin:/bin", "PKEXEC_UID=" + std::to_string(NOBODY)});
      auto r = run_program("/usr/bin/env", args);
      lumidrel::core::write_file_atomic(spool / "answer", std::to_string(r.exit_code));
    });
  }

  Outcome run_as_user(const fs::path& job_path) {
    auto path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    return run_program("/usr/bin/setpriv",
                       {"--reuid=" + std::to_string(NOBODY), "--regid=" + std::to_string(NOBODY), "--clear-groups",
                        updater.string(), "--job", job_path.string()},
                       {{"PATH", path}, {"DISPLAY", ":77"}});
  }

  fs::path spool, bin;
  std::string OLD_FOR_USER;
  std::thread broker;
  std::atomic<bool> stop{false};
  std::vector<std::string> requested;
};

TEST_F(Elevation, AcceptedPromptRunsTheJobElevatedAndStartsTheClientAsTheUser) {
  auto path = write_job();
  ::chown(path.c_str(), NOBODY, NOBODY);
  start_broker();
  auto r = run_as_user(path);
  broker.join();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  ASSERT_GE(requested.size(), 8u);
  EXPECT_EQ(requested[1], "--job");
  EXPECT_EQ(requested[3], "--elevated");
  EXPECT_EQ(requested[5], job["expected_sha256"]);
  EXPECT_EQ(lumidrel::core::read_file(install / "lumidrel"), NEW);
  EXPECT_EQ(status()["status"], "complete");
  // The new client ran with the invoking user's rights, not root's.
  auto health = json::parse(lumidrel::core::read_file(run / "healthy.json"));
  EXPECT_EQ(health["uid"], NOBODY);
  // ... in the user's desktop session, which pkexec's cleared environment
  // would have lost.
  EXPECT_EQ(health["display"], ":77");
  auto events = log_events();
  EXPECT_EQ(events.front(), "started");
  EXPECT_NE(std::find(events.begin(), events.end(), "elevation_requested"), events.end());
  EXPECT_EQ(events.back(), "complete");
}

TEST_F(Elevation, DeclinedPromptIsCancelledWithExitTwo) {
  lumidrel::core::write_file_atomic(spool / "decline", "");
  auto path = write_job();
  ::chown(path.c_str(), NOBODY, NOBODY);
  auto r = run_as_user(path);
  EXPECT_EQ(r.exit_code, 2) << r.output;
  EXPECT_EQ(status()["status"], "cancelled");
  EXPECT_EQ(status()["message"], "UAC request was cancelled");
  EXPECT_EQ(lumidrel::core::read_file(install / "lumidrel"), OLD_FOR_USER);
  // The client had ended for the update: it comes back, as the user.
  EXPECT_TRUE(eventually([&] { return fs::exists(spool / "rollback-notices"); }));
}

TEST_F(Elevation, ElevatedCopyInstallsOnlyTheDigestItWasGiven) {
  auto path = write_job();
  auto r = run_program(updater, {"--job", path.string(), "--elevated", "--expected-sha256", std::string(64, 'f')},
                       {{"PKEXEC_UID", std::to_string(NOBODY)}});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_EQ(status()["message"], "expected_sha256 does not match the elevated request");
  EXPECT_EQ(lumidrel::core::read_file(install / "lumidrel"), OLD_FOR_USER);
}

}  // namespace
