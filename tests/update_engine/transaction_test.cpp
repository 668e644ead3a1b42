/*
 * Tests the update transaction on real files and detached child processes. The fixture installs a
 * shell program as the old client and leaves the new one as a non-executable candidate, and the
 * callbacks launch these scripts and record every new client started. The tests cover the healthy
 * path, rollback when no health record arrives, the exact health record rules, refusals before any
 * change, recovery after the updater is killed at a persisted phase, and xdelta patching. The
 * crash tests fork a child that kills itself from on_persisted, then run the same job or another
 * one in the parent to recover.
 */
#include "update_engine/transaction.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "platform/update_process.hpp"
#include "support/temp_dir.hpp"
#include "update_engine/installation.hpp"

namespace ue = lumidrel::update_engine;
namespace fs = std::filesystem;
using lumidrel::testing::client_script;
using lumidrel::testing::is_working_client;
using lumidrel::testing::write_program;

namespace {

// at() throws if the state file has no phase field, which fails the calling test.
std::string phase_in(const fs::path& state_file) {
  return nlohmann::json::parse(lumidrel::core::read_file(state_file)).at("phase").get<std::string>();
}

class Transaction : public ::testing::Test {
 protected:
  void SetUp() override {
    install = dir.path() / "install";
    run = dir.path() / "run";
    write_program(install / "lumidrel", OLD);
    // Mode 0644 leaves the candidate without an execute bit, and the completed update is expected
    // to install it as 0755.
    write_program(run / "candidate", NEW, 0644);  // as xdelta3 leaves it
  }

  // Every test starts from this job: update id u1 to version 2.0, a backup beside the installed
  // client, state and health files in the run folder, 5 s timeouts and the SHA256 of NEW. Tests
  // that swap in another candidate reset the digest, because it would no longer match.
  ue::UpdateTransaction transaction() {
    ue::UpdateTransaction t;
    t.update_id = "u1";
    t.version = "2.0";
    t.installed_exe = install / "lumidrel";
    t.candidate = run / "candidate";
    t.backup = install / "lumidrel.u1.backup";
    t.state_file = run / "transaction.json";
    t.health_file = run / "healthy.json";
    t.health_timeout = ue::Seconds(5);
    t.process_exit_timeout = ue::Seconds(5);
    t.expected_candidate_sha256 = lumidrel::core::to_hex(lumidrel::core::sha256(NEW));
    return t;
  }

  ue::ProcessCallbacks callbacks() {
    ue::ProcessCallbacks cb;
    // Each new client is recorded in started_new, so tests can check that it ran and TearDown can
    // kill it if it is still running.
    cb.launch_new = [this](const fs::path& exe, const std::string& id, const std::string& version,
                           const fs::path& health) -> std::optional<int> {
      started_new.push_back(lumidrel::platform::launch_detached(
          exe, {"--post-update", id, "--expected-version", version, "--health-file", health.string()}));
      return started_new.back();
    };
    // The old client is waited for, up to 10 s, so its rollback notice is on disk by the time
    // run_replacement returns.
    cb.launch_old = [](const fs::path& exe) {
      int pid = lumidrel::platform::launch_detached(exe, {"--rollback-notice"});
      lumidrel::platform::wait_process_exit(pid, std::chrono::seconds(10));
    };
    return cb;
  }

  // A missing notices file reads as empty, which means the old client was never started again.
  std::string rollback_notices() { return lumidrel::core::try_read_file(dir.path() / "rollback-notices").value_or(""); }

  // A new client that never writes health runs sleep 60 and would otherwise outlive the test.
  void TearDown() override {
    for (int pid : started_new)
      if (lumidrel::platform::process_running(pid)) ::kill(pid, SIGKILL);
  }

  // The two scripts differ only in their version, so the installed file's content tells which
  // client is in place.
  const std::string OLD = client_script("1.0");
  const std::string NEW = client_script("2.0");
  lumidrel::testing::TempDir dir;
  fs::path install, run;
  std::vector<int> started_new;
};

// A healthy run installs the new content with mode 0755, removes the backup and the journal, ends
// in phase complete and never starts the old client.
TEST_F(Transaction, HealthyNewVersionCompletes) {
  auto t = transaction();
  ue::run_replacement(t, callbacks());
  EXPECT_EQ(lumidrel::core::read_file(install / "lumidrel"), NEW);
  EXPECT_EQ(fs::status(install / "lumidrel").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(t.backup));
  EXPECT_FALSE(fs::exists(ue::installation_journal(t.installed_exe)));
  EXPECT_EQ(phase_in(t.state_file), "complete");
  EXPECT_EQ(rollback_notices(), "");
}

TEST_F(Transaction, NoHealthRecordRollsBackAndStartsTheOldVersion) {
  // This candidate sleeps instead of writing health, so with a 0.3 s health timeout the check
  // fails quickly. The old client is then restored and run once, which leaves one notice line.
  write_program(run / "candidate", client_script("2.0", /*writes_health=*/false), 0644);
  auto t = transaction();
  t.expected_candidate_sha256.reset();
  t.health_timeout = ue::Seconds(0.3);
  try {
    ue::run_replacement(t, callbacks());
    FAIL() << "the update completed";
  } catch (const ue::HealthCheckFailed& e) {
    EXPECT_STREQ(e.what(), "health file was not created");
  }
  EXPECT_EQ(lumidrel::core::read_file(install / "lumidrel"), OLD);
  EXPECT_EQ(rollback_notices(), "1.0\n");
  ASSERT_EQ(started_new.size(), 1u);
  EXPECT_FALSE(lumidrel::platform::process_running(started_new[0]));  // ended before the restore
  EXPECT_EQ(phase_in(t.state_file), "failed");
  EXPECT_FALSE(fs::exists(t.backup));
}

TEST_F(Transaction, HealthRecordMustMatchExactly) {
  struct Case {
    const char* record;
    const char* reason;
  };
  // Each record is one step away from a valid one: the flag must be the boolean true, not 1 or a
  // string, update_id and version must match exactly, and the payload must be an object.
  const Case cases[] = {
      {R"({"update_id":"u1","version":"2.0","healthy":1})", "health flag is not true"},
      {R"({"update_id":"u1","version":"2.0","healthy":"true"})", "health flag is not true"},
      {R"({"update_id":"u2","version":"2.0","healthy":true})", "health update_id mismatch"},
      {R"({"update_id":"u1","version":"2.1","healthy":true})", "health version mismatch"},
      {R"([1])", "health payload is not an object"},
  };
  for (const auto& c : cases) {
    lumidrel::core::write_file_atomic(run / "h.json", c.record);
    try {
      // Each bad record must raise HealthCheckFailed with the reason for that record.
      ue::wait_for_health(run / "h.json", "u1", "2.0", ue::Seconds(0.05));
      ADD_FAILURE() << c.record;
    } catch (const ue::HealthCheckFailed& e) {
      EXPECT_STREQ(e.what(), c.reason);
    }
  }
  lumidrel::core::write_file_atomic(run / "h.json", R"({"update_id":"u1","version":"2.0","healthy":true})");
  // With a valid record, wait_for_health returns the parsed record itself.
  EXPECT_EQ(ue::wait_for_health(run / "h.json", "u1", "2.0", ue::Seconds(0.05))["healthy"], true);
}

TEST_F(Transaction, RefusalsBeforeAnyChangeLeaveTheInstallationAlone) {
  struct Case {
    std::function<void(ue::UpdateTransaction&)> setup;
    std::string message;
  };
  // held keeps the lock from the fourth case alive while run_replacement runs, and it is reset
  // after every pass.
  std::optional<lumidrel::platform::FileLock> held;
  // Each setup breaks one precondition: a wrong digest of 64 'a' characters, a backup that already
  // exists, a missing candidate, or an installation lock that is already held. All of them must be
  // refused before the installed client is touched or any new client is started.
  const Case cases[] = {
      {[&](ue::UpdateTransaction& t) { t.expected_candidate_sha256 = std::string(64, 'a'); },
       "candidate SHA256 mismatch: expected " + std::string(64, 'a') + ", got " +
           lumidrel::core::to_hex(lumidrel::core::sha256(NEW))},
      {[&](ue::UpdateTransaction& t) { write_program(t.backup, "old backup"); },
       "backup already exists and will not be overwritten: " + (install / "lumidrel.u1.backup").string()},
      {[&](ue::UpdateTransaction& t) { fs::remove(t.candidate); },
       "candidate executable is missing: " + (run / "candidate").string()},
      {[&](ue::UpdateTransaction& t) { held = lumidrel::platform::FileLock::try_lock(ue::lock_path(t.installed_exe)); },
       "an update is already in progress for " + (install / "lumidrel").string()},
  };
  for (const auto& c : cases) {
    // Running SetUp again rewrites both programs, and the two removals clear the backup or state
    // file an earlier case may have left.
    SetUp();
    fs::remove(install / "lumidrel.u1.backup");
    fs::remove(run / "transaction.json");
    auto t = transaction();
    c.setup(t);
    try {
      ue::run_replacement(t, callbacks());
      ADD_FAILURE() << c.message;
    } catch (const ue::ReplacementFailed& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(lumidrel::core::read_file(install / "lumidrel"), OLD) << c.message;
    EXPECT_TRUE(started_new.empty());
    held.reset();
  }
}

// The promise: the updater killed (SIGKILL) right after any phase reached the
// disk, then run again with the same job, ends with exactly one working
// client executable in place, the old or the new; a retry then completes.
TEST_F(Transaction, CrashAfterEachPhaseRecoversToOneWorkingExecutable) {
  // For each phase in turn, the updater is killed right after that phase reaches the disk.
  const char* phases[] = {"backing_up", "replacing", "starting", "health_wait", "rolling_back", "failed", "complete"};
  for (const char* crash_phase : phases) {
    SCOPED_TRACE(crash_phase);
    fs::remove_all(dir.path() / "install");
    fs::remove_all(dir.path() / "run");
    fs::remove(dir.path() / "rollback-notices");
    // The rolling_back and failed phases are reached only when the new client never reports
    // healthy, so those runs use a silent candidate and a 0.2 s health timeout.
    bool rolls_back = std::string(crash_phase) == "rolling_back" || std::string(crash_phase) == "failed";
    SetUp();
    // A rollback needs a new version that never reports healthy.
    if (rolls_back) write_program(run / "candidate", client_script("2.0", false), 0644);
    // The candidate's content is read before the run, for comparison with the installed file after
    // recovery.
    auto new_content = lumidrel::core::read_file(run / "candidate");

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // SIGKILL from on_persisted ends the child at the target phase without running destructors or
    // catch blocks. Reaching _exit(0) means the phase was never persisted, and the parent's signal
    // check fails on it.
    if (child == 0) {
      auto t = transaction();
      t.expected_candidate_sha256.reset();
      t.health_timeout = ue::Seconds(rolls_back ? 0.2 : 5);
      auto cb = callbacks();
      std::string target = crash_phase;
      cb.on_persisted = [target](ue::UpdatePhase p) {
        if (ue::phase_value(p) == target) ::kill(::getpid(), SIGKILL);
      };
      try {
        ue::run_replacement(t, cb);
      } catch (...) {
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the crash did not happen";

    // The next run of the same job.
    auto t = transaction();
    t.expected_candidate_sha256.reset();
    t.health_timeout = ue::Seconds(rolls_back ? 0.2 : 5);
    try {
      ue::run_replacement(t, callbacks());
    } catch (const ue::UpdateError&) {
    }
    // Whatever the phase, the installed file must be a regular executable file holding one of the
    // two versions.
    EXPECT_TRUE(is_working_client(install / "lumidrel", OLD, new_content));
    // Only a crash after complete keeps the new version. Every earlier crash is recovered by
    // restoring the old client and starting it again, which leaves a non-empty notices file.
    if (std::string(crash_phase) == "complete") {
      EXPECT_EQ(lumidrel::core::read_file(install / "lumidrel"), new_content);
    } else {
      EXPECT_EQ(lumidrel::core::read_file(install / "lumidrel"), OLD);
      EXPECT_NE(rollback_notices(), "");  // the old version was started again
    }
    EXPECT_FALSE(fs::exists(t.backup));
    // A run after the recovery is an ordinary update again.
    if (!rolls_back && std::string(crash_phase) != "complete") {
      auto retry = transaction();
      retry.expected_candidate_sha256.reset();
      ue::run_replacement(retry, callbacks());
      EXPECT_EQ(lumidrel::core::read_file(install / "lumidrel"), new_content);
    }
  }
}

// A crash while the new version runs: the next run stops that very process
// before the old executable goes back, so the user never ends up with two
// clients, one of them running a binary that is no longer installed.
TEST_F(Transaction, RecoveryStopsTheNewVersionACrashedRunStarted) {
  // The silent candidate keeps the new client running under sleep 60 while the child updater is
  // killed at health_wait.
  write_program(run / "candidate", client_script("2.0", /*writes_health=*/false), 0644);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto t = transaction();
    t.expected_candidate_sha256.reset();
    auto cb = callbacks();
    cb.on_persisted = [](ue::UpdatePhase p) {
      if (p == ue::UpdatePhase::health_wait) ::kill(::getpid(), SIGKILL);
    };
    try {
      ue::run_replacement(t, cb);
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The state file must hold the new client's pid, and that process must still be alive after the
  // crashed run.
  auto state = nlohmann::json::parse(lumidrel::core::read_file(run / "transaction.json"));
  ASSERT_TRUE(state["new_pid"].is_number_integer());
  int new_pid = state["new_pid"].get<int>();
  ASSERT_TRUE(lumidrel::platform::process_running(new_pid));
  started_new.push_back(new_pid);  // killed at the end whatever happens

  auto t = transaction();
  t.expected_candidate_sha256.reset();
  // The recovering run throws ReplacementFailed. Afterwards the new process is gone, the old
  // content is back and the old client has run once.
  EXPECT_THROW(ue::run_replacement(t, callbacks()), ue::ReplacementFailed);
  EXPECT_FALSE(lumidrel::platform::process_running(new_pid));
  EXPECT_EQ(lumidrel::core::read_file(install / "lumidrel"), OLD);
  EXPECT_EQ(rollback_notices(), "1.0\n");
}

TEST_F(Transaction, JournalRecoversAnotherJobsInterruptedRun) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto t = transaction();
    auto cb = callbacks();
    cb.on_persisted = [](ue::UpdatePhase p) {
      if (p == ue::UpdatePhase::replacing) ::kill(::getpid(), SIGKILL);
    };
    try {
      ue::run_replacement(t, cb);
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(fs::exists(install / "lumidrel"));  // between the two renames
  // Another job, its own run folder: it finds the journal beside the client.
  auto other = transaction();
  // Only the id, backup and state file change; the installed executable, candidate and health file
  // are the same as in u1's job.
  other.update_id = "u2";
  other.backup = install / "lumidrel.u2.backup";
  other.state_file = dir.path() / "run2" / "transaction.json";
  try {
    ue::run_replacement(other, callbacks());
    FAIL();
  } catch (const ue::ReplacementFailed& e) {
    // The other job recovers u1's interrupted run and then refuses to go on, asking for a retry.
    EXPECT_STREQ(e.what(), "an interrupted update was recovered; retry the update");
  }
  EXPECT_EQ(lumidrel::core::read_file(install / "lumidrel"), OLD);
  EXPECT_EQ(rollback_notices(), "1.0\n");
}

TEST_F(Transaction, XdeltaPatchBuildsTheCandidateAndFailuresLeaveNone) {
  auto old_file = run / "old.bin", new_file = run / "new.bin", patch = run / "p.vcdiff";
  // The two 20000-byte files differ only in 10 bytes at offset 5000. xdelta3 encodes a real patch
  // between them, and apply_xdelta must write exactly the new bytes into a folder that does not
  // exist yet.
  std::string old_bytes(20000, 'o'), new_bytes = old_bytes;
  new_bytes.replace(5000, 10, "0123456789");
  lumidrel::core::write_file_atomic(old_file, old_bytes);
  lumidrel::core::write_file_atomic(new_file, new_bytes);
  ASSERT_EQ(lumidrel::platform::run_and_wait("/usr/bin/xdelta3",
                                             {"-e", "-s", old_file.string(), new_file.string(), patch.string()}),
            0);
  ue::apply_xdelta("/usr/bin/xdelta3", old_file, patch, run / "out" / "cand");
  EXPECT_EQ(lumidrel::core::read_file(run / "out" / "cand"), new_bytes);

  // A broken patch must fail with a message that starts with exit code 1. It must also leave no
  // output file, not even the one the earlier success wrote.
  lumidrel::core::write_file_atomic(patch, "not a patch at all");
  try {
    ue::apply_xdelta("/usr/bin/xdelta3", old_file, patch, run / "out" / "cand");
    FAIL();
  } catch (const ue::PatchFailed& e) {
    EXPECT_EQ(std::string(e.what()).rfind("xdelta failed with exit code 1: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(fs::exists(run / "out" / "cand"));
  // A missing xdelta program is also reported as PatchFailed.
  EXPECT_THROW(ue::apply_xdelta(run / "no-such-xdelta", old_file, patch, run / "out" / "cand"), ue::PatchFailed);
}

}  // namespace
