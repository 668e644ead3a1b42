/*
 * Drives UpdateService through check, start, progress and restart against the signed release from
 * update_release.hpp. check reports what would be updated without downloading anything. start
 * downloads and patches into a run folder under temp_root, guarded by a lock file. restart writes
 * a job into that folder and hands it to launch_updater, which is only allowed once the run is
 * ready. Table cases show where runs stop when patching is not possible, and the last test checks
 * the strict form of the public key file.
 */
#include "client_update/update_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client_update/update_release.hpp"

namespace {

using namespace lumidrel::testing::update_release;

// A successful run is ready at 100% with total equal to B's size. The lock file is gone
// afterwards, and restart then writes one job with the expected fields in a private run folder.
TEST_F(UpdateServiceTest, CheckDownloadPatchAndRestartHandOverAReadyJob) {
  publish();
  cu::UpdateService service(options());
  auto check = service.check();
  EXPECT_TRUE(check["has_update"]);
  EXPECT_EQ(check["latest"], "2.7.0");
  EXPECT_EQ(check["release_notes"], "修复若干问题");
  EXPECT_EQ(check["update_mode"], "patch");
  EXPECT_EQ(check["package_size"], patch_bytes.size());
  EXPECT_TRUE(check["auto_download_ready"]);
  EXPECT_FALSE(check.contains("update_blocked"));

  // restart before any download is refused.
  EXPECT_EQ(service.restart()["error"], "update_not_ready");
  auto started = service.start();
  EXPECT_TRUE(started["started"]) << started.dump();
  auto p = service.progress();
  // total is the size of the finished candidate, not the smaller patch.
  EXPECT_EQ(p.status, "ready");
  EXPECT_EQ(p.stage, "ready_to_restart");
  EXPECT_EQ(p.progress, 100);
  EXPECT_EQ(p.total, exe_b.size());
  EXPECT_FALSE(fs::exists(service.lock_file()));

  auto restart = service.restart();
  EXPECT_TRUE(restart["started"]);
  ASSERT_EQ(launched.size(), 1u);
  // launched[0] is the job file, and its parent folder is the run folder, named by the update id.
  auto job = json::parse(read_file(launched[0]));
  auto run = launched[0].parent_path();
  EXPECT_EQ(job["job_schema_version"], 2);
  EXPECT_EQ(job["update_id"], run.filename().string());
  EXPECT_EQ(run.filename().string().size(), 32u);
  EXPECT_EQ(job["version"], "2.7.0");
  EXPECT_EQ(job["mode"], "replace");
  EXPECT_EQ(job["installed_exe"], installed.string());
  EXPECT_EQ(job["candidate"], (run / "candidate.exe").string());
  EXPECT_EQ(job["expected_sha256"], sha_hex(exe_b));
  // The job carries this process's id as parent_pid.
  EXPECT_EQ(job["parent_pid"], ::getpid());
  EXPECT_EQ(read_file(run / "candidate.exe"), exe_b);
  // The updater takes jobs only from folders nobody else can write to.
  EXPECT_TRUE(lumidrel::platform::is_private_folder(run, ::getuid()));
  EXPECT_TRUE(lumidrel::platform::is_private_folder(run.parent_path(), ::getuid()));
  // Once handed over, the run is installing, and another restart is refused.
  EXPECT_EQ(service.progress().status, "installing");
  EXPECT_EQ(service.restart()["error"], "restart_in_progress");
}

// The first launch throws. The run must stay ready with a message, so the second restart can still
// hand the job over.
TEST_F(UpdateServiceTest, AFailedUpdaterLaunchKeepsTheDownloadReady) {
  publish();
  auto o = options();
  int attempts = 0;
  o.launch_updater = [&](const fs::path&) {
    if (++attempts == 1) throw std::runtime_error("exec failed");
  };
  cu::UpdateService service(o);
  ASSERT_TRUE(service.start()["started"]);
  auto refused = service.restart();
  EXPECT_FALSE(refused["started"]);
  EXPECT_EQ(refused["message"], "重启更新器启动失败");
  EXPECT_EQ(refused["error"], "exec failed");
  EXPECT_EQ(service.progress().status, "ready");
  EXPECT_EQ(service.progress().message, "更新已下载，但重启更新器启动失败");
  EXPECT_TRUE(service.restart()["started"]);
}

// Each case edits the manifest or the installation; the run must end at the
// given stage and error, and the patch must be fetched only where it says.
TEST_F(UpdateServiceTest, RunsThatCannotPatchEndAtTheirStage) {
  // stage and error are the values progress must show, and fetches_patch says whether /patch may
  // be requested.
  struct Case {
    const char* name;
    std::function<void(json&, cu::UpdateServiceOptions&, UpdateServiceTest&)> edit;
    const char* stage;
    const char* error;
    bool fetches_patch;
  };
  std::vector<Case> cases = {
      {"blocked", [](json& m, auto&, auto&) { m["blocked_versions"][CURRENT] = "该版本存在严重问题"; },
       "blocked_version", "update_blocked", false},
      {"not newer", [](json& m, auto&, auto&) { m["version"] = CURRENT; }, "checking", "", false},
      {"preflight",
       [](json&, cu::UpdateServiceOptions& o, auto&) {
         // The preflight hook reports two problems, and progress shows them joined with "; ".
         o.preflight = [] { return std::vector<std::string>{"目录不可写", "磁盘空间不足"}; };
       },
       "preflight_failed", "update_preflight_failed", false},
      {"no patch entry", [](json& m, auto&, auto&) { m["patches"] = json::object(); }, "manual_download_required",
       "manual_download_required", false},
      {"other base", [](json& m, auto&, auto&) { m["patches"][CURRENT]["base_sha256"] = std::string(64, 'b'); },
       "manual_download_required", "manual_download_required", false},
      {"no applier", [](json&, cu::UpdateServiceOptions& o, auto&) { o.apply_patch = nullptr; },
       "manual_download_required", "manual_download_required", false},
      {"wrong result",
       [](json&, cu::UpdateServiceOptions& o, auto&) {
         // The applier writes A instead of B, so the result digest fails after the patch was
         // fetched. progress then stops at 55 and no candidate.exe is left.
         o.apply_patch = [](const fs::path&, const fs::path&, const fs::path& candidate) {
           lumidrel::core::write_file_atomic(candidate, read_file("/usr/bin/true"));
         };
       },
       "manual_download_required", "manual_download_required", true},
  };
  // prepare resets files and launched for each case, and the edit runs before publish so the
  // signature covers the edited manifest.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare();
    auto o = options();
    c.edit(manifest, o, *this);
    publish();
    cu::UpdateService service(o);
    // The request log spans every case, so only requests after this point are scanned for /patch.
    auto before = server.requests().size();
    auto answer = service.start();
    EXPECT_FALSE(answer["started"]);
    auto p = service.progress();
    EXPECT_EQ(p.stage, c.stage);
    EXPECT_EQ(p.error, c.error);
    auto requests = server.requests();
    bool fetched = false;
    for (auto i = before; i < requests.size(); ++i) fetched |= requests[i].path == "/patch";
    EXPECT_EQ(fetched, c.fetches_patch);
    EXPECT_FALSE(fs::exists(service.lock_file()));
    EXPECT_TRUE(launched.empty());
    if (std::string(c.name) == "blocked") {
      EXPECT_EQ(p.message, "该版本存在严重问题");
      auto check = service.check();
      EXPECT_FALSE(check["has_update"]);
      EXPECT_TRUE(check["update_blocked"]);
      EXPECT_EQ(check["download_url"], "https://example.com/download");
    }
    if (std::string(c.name) == "preflight") {
      EXPECT_EQ(p.message, "目录不可写; 磁盘空间不足");
    }
    if (std::string(c.name) == "no patch entry") {
      auto check = service.check();
      EXPECT_EQ(check["update_mode"], "full");
      EXPECT_FALSE(check["auto_download_ready"]);
    }
    if (std::string(c.name) == "wrong result") {
      EXPECT_EQ(p.progress, 55);
      EXPECT_EQ(answer["download_url"], "https://example.com/download");
      // No run folder under temp_root may keep a candidate.exe from the failed result.
      for (const auto& entry : fs::directory_iterator(o.temp_root))
        EXPECT_FALSE(fs::exists(entry.path() / "candidate.exe"));
    }
  }
}

// 64 bytes of 'x' has a signature's length but not its content, so verification fails and the run
// ends in error.
TEST_F(UpdateServiceTest, AnUnsignedManifestFailsTheRun) {
  publish();
  server.serve_file("/manifest.sig", std::string(64, 'x'));
  cu::UpdateService service(options());
  EXPECT_FALSE(service.start()["started"]);
  auto p = service.progress();
  EXPECT_EQ(p.status, "error");
  EXPECT_EQ(p.stage, "error");
  EXPECT_EQ(p.message.rfind("更新失败：", 0), 0u) << p.message;
}

// A temp root that others can read is refused. A lock held by a running process refuses start,
// while a lock naming an ended process or holding unreadable text is replaced.
TEST_F(UpdateServiceTest, TheProcessLockKeepsRunsApartAndStaleLocksAreReplaced) {
  publish();
  auto o = options();
  fs::create_directories(o.temp_root);
  // Read access for the group and others makes the folder not private.
  fs::permissions(o.temp_root, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  cu::UpdateService service(o);
  // A folder others can look into is no place for a job: refused.
  auto unsafe = service.start();
  EXPECT_FALSE(unsafe["started"]);
  EXPECT_NE(unsafe["error"].get<std::string>().find("not private"), std::string::npos);
  fs::permissions(o.temp_root, fs::perms::owner_all);
  // Held by a process that runs (this one).
  lumidrel::core::write_file_atomic(service.lock_file(), std::to_string(::getpid()));
  auto refused = service.start();
  EXPECT_FALSE(refused["started"]);
  EXPECT_EQ(refused["error"], "update_in_progress");
  EXPECT_EQ(refused["message"], "更新已在进行中");
  // Left behind by a process that ended, or unreadable: replaced.
  int ended = lumidrel::platform::launch_detached("/usr/bin/true", {});
  ASSERT_TRUE(lumidrel::platform::wait_process_exit(ended, std::chrono::seconds(10)));
  // An ended id, non-numeric text and an empty file each count as stale. start succeeds and
  // removes the lock afterwards.
  for (std::string stale : {std::to_string(ended), std::string("abc"), std::string()}) {
    SCOPED_TRACE(stale);
    lumidrel::core::write_file_atomic(service.lock_file(), stale);
    EXPECT_TRUE(service.start()["started"]);
    EXPECT_FALSE(fs::exists(service.lock_file()));
  }
}

// In the background, start returns at once and a second start is refused. Progress polled until
// the run leaves running must never go down and must end at ready.
TEST_F(UpdateServiceTest, ABackgroundRunReportsRisingProgressAndRefusesASecondStart) {
  // 3 MiB of bytes where byte i is (i*7919) shifted right by 5 and truncated to a char. For
  // example, byte 1 is 7919 >> 5 = 247.
  std::string big(3 * 1048576, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  // A large patch makes the download long enough to be seen running.
  exe_b = exe_a + big;
  auto a = dir.path() / "a", b = dir.path() / "b", patch = dir.path() / "ab.xdelta";
  lumidrel::core::write_file_atomic(b, exe_b);
  ASSERT_EQ(lumidrel::platform::run_and_wait("/usr/bin/xdelta3",
                                             {"-f", "-e", "-0", "-s", a.string(), b.string(), patch.string()}),
            0);
  patch_bytes = read_file(patch);
  server.serve_file("/patch", patch_bytes);
  // The sizes and digests of full and of the patch must follow the new B and patch, or the signed
  // manifest would describe other files.
  manifest["full"]["size"] = exe_b.size();
  manifest["full"]["sha256"] = sha_hex(exe_b);
  manifest["patches"][CURRENT]["size"] = patch_bytes.size();
  manifest["patches"][CURRENT]["sha256"] = sha_hex(patch_bytes);
  manifest["patches"][CURRENT]["result_sha256"] = sha_hex(exe_b);
  publish();
  auto o = options();
  o.background = true;
  cu::UpdateService service(o);
  auto first = service.start();
  EXPECT_TRUE(first["started"]);
  EXPECT_EQ(first["message"], "更新已开始");
  EXPECT_EQ(service.start()["error"], "update_in_progress");
  std::vector<int> seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls until the run is no longer running, or 60 seconds pass, recording each progress value
  // seen.
  while (service.progress().status == "running" && std::chrono::steady_clock::now() < deadline) {
    seen.push_back(service.progress().progress);
    std::this_thread::yield();
  }
  auto p = service.progress();
  ASSERT_EQ(p.status, "ready") << p.message;
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_TRUE(launched.empty());  // nothing starts before the user asks
}

}  // namespace

namespace {

// The key file may have surrounding whitespace, but it must hold padded Base64 of exactly 32
// bytes. 31 bytes, an added '#' and an empty file all give the same message.
TEST(UpdatePublicKey, OnlyThirtyTwoBytesOfStrictBase64Count) {
  lumidrel::testing::TempDir dir;
  auto file = dir.path() / "update_public_key.txt";
  auto good = lumidrel::core::base64_encode(std::string(32, 'k'));
  lumidrel::core::write_file_atomic(file, "  " + good + "\n");
  EXPECT_EQ(cu::load_update_public_key(file), good);
  for (std::string bad : {lumidrel::core::base64_encode(std::string(31, 'k')), good + "#", std::string()}) {
    SCOPED_TRACE(bad);
    lumidrel::core::write_file_atomic(file, bad);
    try {
      cu::load_update_public_key(file);
      ADD_FAILURE() << "accepted";
    } catch (const cu::UpdateManifestError& e) {
      EXPECT_STREQ(e.what(), "更新公钥格式无效");
    }
  }
}

}  // namespace
