/*
 * Tests how updater job files are read and refused. parse_job checks a JSON text against the job
 * file's path, load_job also checks who owns the updater and run folders and who may open them,
 * and safe_message redacts secret values from messages. The fixed paths put the run folder inside
 * the updater folder and the job file inside the run folder, the layout a valid job must have.
 */
#include "updater/job.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/files.hpp"
#include "support/temp_dir.hpp"
#include "updater/run_job.hpp"

namespace up = lumidrel::updater;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// None of these paths is created, and parse_job accepts the valid job without them existing on
// disk.
const fs::path ROOT = "/home/u/.cache/LumidrelUpdater";
const fs::path RUN = ROOT / "run1";
const fs::path JOB = RUN / "job.json";

// The digest is 64 upper-case hex letters, and ValidJobIsRead expects it stored in lower case.
json valid_job() {
  return json{{"update_id", "u-1.a_b"},
              {"version", "2.7.0-rc.1"},
              {"mode", "replace"},
              {"temp_dir", RUN.string()},
              {"installed_exe", "/opt/lumidrel/lumidrel"},
              {"candidate", (RUN / "candidate").string()},
              {"parent_pid", 0},
              {"expected_sha256", std::string(64, 'A')},
              {"job_schema_version", 2}};
}

// Returns the refusal message, or "(accepted)", so a job that is not refused shows up as a failed
// comparison.
std::string refusal(const json& job, const fs::path& path = JOB) {
  try {
    up::parse_job(job.dump(), path, std::nullopt);
  } catch (const up::JobValidationError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(JobFile, ValidJobIsRead) {
  auto job = up::parse_job(valid_job().dump(), JOB, std::nullopt);
  EXPECT_EQ(job.expected_sha256, std::string(64, 'a'));
  // The job has no parent_timeout, so 30 s is the default.
  EXPECT_EQ(job.parent_timeout.count(), 30.0);
  auto alternate = valid_job();
  alternate["mode"] = "alternate";
  alternate["alternate_dir"] = "/opt/lumidrel-next";
  alternate["health_timeout"] = 0.5;
  auto alt = up::parse_job(alternate.dump(), JOB, std::nullopt);
  EXPECT_EQ(alt.alternate_dir, fs::path("/opt/lumidrel-next"));
  EXPECT_EQ(alt.health_timeout.count(), 0.5);
}

TEST(JobFile, EachRuleRefusesWithItsMessage) {
  using Edit = std::function<void(json&)>;
  struct Case {
    Edit edit;
    std::string message;
  };
  // Some cases break two rules to pin which one is reported. With version and candidate both
  // removed, the message names candidate. nlohmann::json keeps object keys sorted, so extra comes
  // before zeta. Setting version twice leaves only v2.
  const Case cases[] = {
      {[](json& j) { j = json::array(); }, "job must be a JSON object"},
      {[](json& j) {
         j.erase("version");
         j.erase("candidate");
       },
       "missing required field: candidate"},
      // The digest is required in both modes.
      {[](json& j) { j.erase("expected_sha256"); }, "missing required field: expected_sha256"},
      {[](json& j) {
         j["zeta"] = 1;
         j["extra"] = 1;
       },
       "unknown job field: extra"},
      {[](json& j) { j["update_id"] = "-x"; }, "update_id is invalid"},
      {[](json& j) { j["update_id"] = std::string(129, 'a'); }, "update_id is invalid"},
      {[](json& j) {
         j["version"] = "2.7";
         j["version"] = "v2";
       },
       "version must be strict semantic version"},
      {[](json& j) { j["mode"] = "swap"; }, "mode must be replace or alternate"},
      {[](json& j) { j["temp_dir"] = 5; }, "temp_dir must be a non-empty absolute path"},
      {[](json& j) { j["installed_exe"] = "lumidrel"; }, "installed_exe must be absolute"},
      {[](json& j) { j["temp_dir"] = (ROOT / "other").string(); }, "job path must be inside temp_dir"},
      {[](json& j) { j["candidate"] = "/tmp/candidate"; }, "candidate must be inside temp_dir"},
      {[](json& j) { j["candidate"] = (RUN / "x" / ".." / "job.json").string(); }, "candidate cannot be the job file"},
      {[](json& j) {
         j["temp_dir"] = ROOT.string();
         j["candidate"] = (RUN / "c").string();
       },
       "temp_dir must be the job file's folder"},
      {[](json& j) { j["installed_exe"] = "/usr/bin/sudo"; }, "installed_exe must name the client executable lumidrel"},
      {[](json& j) { j["parent_pid"] = true; }, "parent_pid must be a non-negative integer"},
      {[](json& j) { j["parent_pid"] = -1; }, "parent_pid must be a non-negative integer"},
      {[](json& j) { j["expected_sha256"] = nullptr; }, "expected_sha256 must be a SHA256 hex digest"},
      {[](json& j) { j["mode"] = "alternate"; }, "alternate_dir is required for alternate mode"},
      {[](json& j) {
         j["mode"] = "alternate";
         j["alternate_dir"] = "/opt/lumidrel";
       },
       "alternate_dir must differ from installed directory"},
      {[](json& j) {
         j["mode"] = "alternate";
         j["alternate_dir"] = (RUN / "alt").string();
       },
       "alternate_dir cannot be inside temp_dir"},
      {[](json& j) { j["alternate_dir"] = "/opt/x"; }, "alternate_dir is only valid in alternate mode"},
      {[](json& j) { j["parent_timeout"] = 0; }, "parent_timeout must be between 0 and 600 seconds"},
      {[](json& j) { j["parent_timeout"] = 601; }, "parent_timeout must be between 0 and 600 seconds"},
      {[](json& j) { j["parent_timeout"] = true; }, "parent_timeout must be between 0 and 600 seconds"},
      {[](json& j) { j["health_timeout"] = -1; }, "health_timeout must be between 0 and 600 seconds"},
  };
  // Each case edits a fresh valid job, so only its own edit differs from the valid one.
  for (const auto& c : cases) {
    auto j = valid_job();
    c.edit(j);
    EXPECT_EQ(refusal(j), c.message);
  }
  // A run folder outside the user's updater folder.
  auto elsewhere = valid_job();
  // This run folder matches the job path, but it lies outside the updater folder.
  elsewhere["temp_dir"] = "/tmp/run1";
  elsewhere["candidate"] = "/tmp/run1/candidate";
  EXPECT_EQ(refusal(elsewhere, "/tmp/run1/job.json"), "temp_dir must be inside the updater folder");
  // A relative job path is refused.
  EXPECT_EQ(refusal(valid_job(), "job.json"), "job path must be absolute");
  // Text that is not JSON is refused with the same exception type.
  EXPECT_THROW(up::parse_job("{", JOB, std::nullopt), up::JobValidationError);
}

// The updater folder and the run folder must belong to the user and be closed
// to everyone else: in a shared folder another user could plant a job.
TEST(JobFile, UpdaterFolderMustBePrivateToItsUser) {
  // Real folders are needed here because load_job checks their owner and permissions, and both
  // start at 0700.
  lumidrel::testing::TempDir dir;
  auto root = dir.path() / "LumidrelUpdater";
  auto run = root / "run1";
  fs::create_directories(run);
  ::chmod(root.c_str(), 0700);
  ::chmod(run.c_str(), 0700);
  auto job = valid_job();
  job["temp_dir"] = run.string();
  job["candidate"] = (run / "candidate").string();
  lumidrel::core::write_file_atomic(run / "job.json", job.dump());
  EXPECT_EQ(up::load_job(run / "job.json", ::getuid()).update_id, "u-1.a_b");
  // A uid that does not own the folders is refused.
  EXPECT_THROW(up::load_job(run / "job.json", ::getuid() + 1), up::JobValidationError);
  ::chmod(root.c_str(), 0777);
  // Opening the updater folder to everyone with 0777 is refused even though the run folder is
  // still 0700.
  try {
    up::load_job(run / "job.json", ::getuid());
    FAIL();
  } catch (const up::JobValidationError& e) {
    EXPECT_STREQ(e.what(), "the updater folder must be private to its user");
  }
}

TEST(SafeMessage, RedactsSecretValuesOnly) {
  // The value after a secret-looking key is replaced up to the next & or space, and letter case in
  // the key is ignored. As the cases show, monkey counts as a secret key while keyboard does not,
  // and a long message is cut to 1000 characters.
  EXPECT_EQ(up::safe_message("GET /x?user=a&password=hunter2&next=1 failed"),
            "GET /x?user=a&password=[redacted]&next=1 failed");
  EXPECT_EQ(up::safe_message("api_KEY=abc def Token=x&signature=s"),
            "api_KEY=[redacted] def Token=[redacted]&signature=[redacted]");
  EXPECT_EQ(up::safe_message("keyboard=1 monkey=2"), "keyboard=1 monkey=[redacted]");
  EXPECT_EQ(up::safe_message(std::string(3000, 'x')).size(), 1000u);
}

}  // namespace
