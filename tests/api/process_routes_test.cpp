// The processing routes in process, on the real pipeline, batch worker and
// database, against the fake RunningHub with every wait cut to a thousandth.
#include "api/process_routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "api/frame/app.hpp"
#include "cloud/batch_worker.hpp"
#include "cloud/local_upscaler.hpp"
#include "core/files.hpp"
#include "fakes/fake_runninghub.hpp"
#include "imaging/image_fixtures.hpp"
#include "jobs/cartoon_jobs.hpp"
#include "jobs/process_state.hpp"
#include "support/api_client.hpp"
#include "support/eventually.hpp"
#include "support/fast_timings.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::TaskScript;
using json = nlohmann::json;
using lumidrel::testing::ApiClient;
using lumidrel::testing::eventually;
using lumidrel::testing::fast_timings;
using lumidrel::testing::Reply;

// Keys the fake service accepts, one per account; the resolver in SetUp maps each account name to
// its key, and the failure test checks that the alice key appears in no answer, log or printed
// output.
const std::string ALICE_KEY = "rh-alice-77c1e8a7d3f9b2e604a1d";
const std::string BOB_KEY = "rh-bob-aa0f9e8d7c6b5a4f3e2d1c";
// Polls of STATUS are counted with fake.count to tell when a task is in flight; the CANCEL reply
// is overridden in the test where the remote cancel fails.
constexpr const char* STATUS = "/task/openapi/status";
constexpr const char* CANCEL = "/task/openapi/cancel";

// A task whose one step keeps reporting RUNNING, so it never ends by itself and stays in flight
// until a test cancels it.
TaskScript endless_task() {
  TaskScript s;
  s.steps = {{"RUNNING", 20.0}};
  return s;
}

// Wires the real routes to a started fake service, a fresh database in a temp folder, and
// in-memory job state; the optional members are emplaced in SetUp because they need the fake's URL
// and references to members built before them.
class ProcessRoutesTest : public imaging::fixtures::ImagingTest {
 protected:
  // The order matters: the fake must start before its URL is read, the database must exist before
  // accounts are added, and each cloud object takes a reference to the one built before it
  // (client, follower, pipeline, worker).
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    fake.add_key(ALICE_KEY, 100);
    fake.add_key(BOB_KEY, 100);
    fs::create_directories(uploads());
    db.init_db();
    accounts.add_user({"alice", "x", "active"});
    accounts.add_user({"bob", "x", "active"});
    // Any account other than alice or bob resolves to an empty key.
    runninghub.emplace(
        fake.url(),
        [](const std::string& a) { return a == "alice" ? ALICE_KEY
                                          : a == "bob" ? BOB_KEY
                                                       : std::string(); },
        LUMIDREL_RESOURCE_DIR, fast_timings());
    follower.emplace(*runninghub, states, items, uploads(), fake.url(), fast_timings());
    pipeline.emplace(*runninghub, *follower, states, items, handles, cloud::RealtimeStarter{});
    // The worker is built but not started; only the batch tests that need items to run call
    // worker->start(), so elsewhere queued items stay in the queue for the test to take.
    worker.emplace(cloud::BatchWorkerDeps{queue, items, states, handles, *pipeline, cloud::LocalBatchUpscale{},
                                          storage::ProcessHistory(db), uploads(), fast_timings()});
    // Base and resource folders point at the temp dir, where the local-job test lays out its
    // upscaler program under "local_upscaler".
    paths.base_dir = paths.resource_dir = dir.path();
    paths.upload_dir = uploads();
    local.emplace(paths, fast_timings(), cartoon_jobs, items, storage::ProcessHistory(db), audit);
    // The route dependencies share the fixture's state objects, so tests can inspect queue, items
    // and states directly after a request.
    register_process_routes(
        app, {uploads(), dir.path(), states, items, handles, cartoon_jobs, queue, registry, *pipeline, accounts,
              storage::ProcessHistory(db), audit,
              [this](const std::string& account) -> std::optional<std::string> {
                // Records each account whose request reached the account check; returning no value
                // lets the request go on.
                synced.push_back(account);
                return std::nullopt;
              },
              [this](const std::string& job_id, const fs::path& input, const fs::path& output, int scale,
                     const std::string& account, const std::string& tool, const std::string& filename) {
                // Local cartoon jobs are handed to the real local upscaler, which runs them on its
                // own.
                local->run_cartoon_upscale(job_id, input, output, scale, account, tool, filename);
              }});
    alice.signed_in("alice");
    bob.signed_in("bob");
  }
  // Stops the batch worker before the fixture's members go away, so no item is still running
  // against them.
  void TearDown() override { worker.reset(); }

  // Each fixture gets its own uploads folder inside the temp dir; requests may only name files
  // stored here.
  fs::path uploads() const { return dir.path() / "uploads"; }
  // Writes a small 8x6 solid PNG only if the name is not yet stored, and returns the name so it
  // can be used inline in a request body; calling it again reuses the file.
  std::string stored(const std::string& name) {
    if (!fs::exists(uploads() / name))
      core::write_new_file(uploads() / name,
                           imaging::fixtures::encode(imaging::fixtures::solid(8, 6, {9, 9, 9}), ".png"));
    return name;
  }
  // Posts a JSON body as the given client; the call blocks until the route answers, which for a
  // single cloud task means until the task ends.
  Reply process(ApiClient& who, const json& body) { return who.post("/api/process").json(body).send(); }
  json status(ApiClient& who) { return who.get("/api/process_status").send().json(); }
  // Empty text when nothing has been audited yet.
  std::string audit_text() { return core::try_read_file(dir.path() / "audit.log").value_or(""); }

  // Declared first so it is built before the members that use its path and destroyed after them.
  lumidrel::testing::TempDir dir;
  storage::Database db{dir.path() / "data.db"};
  storage::AccountsRepository accounts{db};
  storage::AuditLog audit{dir.path(), db};
  jobs::ProcessStates states;
  jobs::BatchItems items;
  jobs::ProgressHandles handles;
  jobs::CartoonJobs cartoon_jobs;
  jobs::ProcessQueue queue;
  jobs::JobManager registry;
  fakes::FakeRunningHub fake;
  std::optional<cloud::RunningHubApi> runninghub;
  std::optional<cloud::RhTaskFollower> follower;
  std::optional<cloud::CloudPipeline> pipeline;
  std::optional<cloud::BatchWorker> worker;
  config::Paths paths;
  std::optional<cloud::LocalUpscaler> local;
  std::vector<std::string> synced;
  ApiApp app{FrameOptions{5000, "secret", {}}};
  // Both clients share one app but carry separate sessions, so each acts as its own account.
  ApiClient alice{app};
  ApiClient bob{app};
};

// ---- what the request says ------------------------------------------------------

TEST(ProcessParams, EachToolReadsItsOwnMembers) {
  // One row per request: either the parsed options expected, or the exact refusal message.
  struct Case {
    const char* tool;
    json body;
    json params;          // expected; null when refused
    const char* refusal;  // the message then
  };
  // Numbers may come as numbers or as trimmed integer strings; 8192.9 is cut to 8192, but
  // "6144.0", 5000, null, true, an array and 1e300 are refused. Each tool has its own default when
  // the member is absent.
  const Case cases[] = {
      {"ultra_upscale", json::object(), {{"output_long_side", 4096}}, nullptr},
      {"ultra_upscale", {{"output_long_side", "6144"}}, {{"output_long_side", 6144}}, nullptr},
      {"ultra_upscale", {{"output_long_side", 8192.9}}, {{"output_long_side", 8192}}, nullptr},
      {"ultra_upscale", {{"output_long_side", " 8192 "}}, {{"output_long_side", 8192}}, nullptr},
      {"ultra_upscale", {{"output_long_side", "6144.0"}}, nullptr, "超清放大参数无效"},
      {"ultra_upscale", {{"output_long_side", nullptr}}, nullptr, "超清放大参数无效"},
      {"ultra_upscale", {{"output_long_side", true}}, nullptr, "超清放大参数无效"},
      {"ultra_upscale", {{"output_long_side", 5000}}, nullptr, "超清放大参数无效"},
      {"ultra_upscale", {{"output_long_side", json::array({4096})}}, nullptr, "超清放大参数无效"},
      {"ultra_upscale", {{"output_long_side", 1e300}}, nullptr, "超清放大参数无效"},
      {"hd_backup", json::object(), {{"tile_count", 2}}, nullptr},
      {"hd_backup", {{"tile_count", "4"}}, {{"tile_count", 4}}, nullptr},
      {"hd_backup", {{"tile_count", 5}}, nullptr, "高清放大（备用）档位无效"},
      {"hd_backup", {{"tile_count", "three"}}, nullptr, "高清放大（备用）档位无效"},
      {"portrait_hd", json::object(), {{"output_size", 2048}}, nullptr},
      {"portrait_hd", {{"output_size", "2048"}}, {{"output_size", 2048}}, nullptr},
      {"portrait_hd", {{"output_size", 4096}}, nullptr, "人像高清参数无效"},
      {"old_photo_restore",
       json::object(),
       {{"clarity_scale", 1.6}, {"enhance_restore", false}, {"extra_prompt", ""}},
       nullptr},
      {"old_photo_restore",
       {{"clarity_scale", "3"}, {"enhance_restore", "on"}, {"extra_prompt", "  军装  "}},
       {{"clarity_scale", 3.0}, {"enhance_restore", true}, {"extra_prompt", "军装"}},
       nullptr},
      {"old_photo_restore",
       {{"clarity_scale", 1}, {"enhance_restore", 0}, {"extra_prompt", nullptr}},
       {{"clarity_scale", 1.0}, {"enhance_restore", false}, {"extra_prompt", ""}},
       nullptr},
      {"old_photo_restore", {{"clarity_scale", 2}}, nullptr, "老照片修复参数无效"},
      {"old_photo_restore", {{"clarity_scale", "1.6x"}}, nullptr, "老照片修复参数无效"},
      {"old_photo_restore", {{"clarity_scale", true}}, nullptr, "老照片修复参数无效"},
      {"old_photo_restore", {{"extra_prompt", 12}}, nullptr, "老照片修复参数无效"},
      // The tools without workflow options send none.
      {"cartoon_upscale", {{"output_long_side", 1}}, json::object(), nullptr},
      {"rh_ai_image", {{"tile_count", 9}}, json::object(), nullptr},
  };
  // The trace names the tool and body, so a failing row is identified in the output.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.body.dump());
    // A refusal must be an AppError of kind InvalidValue with the exact message; reaching
    // ADD_FAILURE means the body was wrongly accepted.
    if (c.refusal) {
      try {
        parse_workflow_params(c.tool, c.body);
        ADD_FAILURE() << "accepted";
      } catch (const core::AppError& e) {
        EXPECT_EQ(e.kind(), core::ErrorKind::InvalidValue);
        EXPECT_STREQ(e.what(), c.refusal);
      }
    } else {
      EXPECT_EQ(parse_workflow_params(c.tool, c.body), c.params);
    }
  }

  // The extra prompt is cut to 500 characters, not bytes.
  const std::string long_prompt(600 * 3, 'x');
  // 600 copies of a three-byte UTF-8 character make 1800 bytes; cutting at 500 characters keeps
  // 1500 bytes, whereas a cut at 500 bytes would split a character.
  std::string chinese;
  for (int i = 0; i < 600; ++i) chinese += "字";
  EXPECT_EQ(
      parse_workflow_params("old_photo_restore", {{"extra_prompt", chinese}})["extra_prompt"].get<std::string>().size(),
      500u * 3);
}

// Run mode is trimmed and lower-cased, with absent, empty or null meaning default; tools without
// run modes answer default even for an unknown value.
TEST(ProcessParams, RunModeAndTheLocalFactor) {
  struct RunMode {
    const char* tool;
    json body;
    // nullptr marks a request that must be refused.
    const char* mode;  // nullptr: refused
  };
  const RunMode modes[] = {
      {"hd_backup", json::object(), "default"},
      {"hd_backup", {{"instance_type", ""}}, "default"},
      {"hd_backup", {{"instance_type", nullptr}}, "default"},
      {"hd_backup", {{"instance_type", " PLUS "}}, "plus"},
      {"hd_backup", {{"instance_type", "Default"}}, "default"},
      {"hd_backup", {{"instance_type", "turbo"}}, nullptr},
      {"hd_backup", {{"instance_type", 1}}, nullptr},
      {"cartoon_upscale", {{"instance_type", "turbo"}}, "default"},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.body.dump());
    if (m.mode) {
      EXPECT_EQ(rh_instance_type_from_request(m.tool, m.body), m.mode);
    } else {
      // The inner try checks the message and rethrows, so EXPECT_THROW checks both the type and
      // the text.
      EXPECT_THROW(
          {
            try {
              rh_instance_type_from_request(m.tool, m.body);
            } catch (const core::InvalidValueError& e) {
              EXPECT_STREQ(e.what(), "运行模式无效");
              throw;
            }
          },
          core::InvalidValueError);
    }
  }

  struct Scale {
    json body;
    // 0 can mark a refusal here because 0 itself is refused input.
    int scale;  // 0: refused
  };
  // The factor defaults to 4 and must be an integer from 1 to 16, as a number, a digit string or a
  // whole float such as 8.0; 0, 17, -4, 2.5, "2.5", null and true are refused.
  const Scale scales[] = {{json::object(), 4},    {{{"scale", 1}}, 1},     {{{"scale", "16"}}, 16},
                          {{{"scale", 8.0}}, 8},  {{{"scale", 0}}, 0},     {{{"scale", 17}}, 0},
                          {{{"scale", 2.5}}, 0},  {{{"scale", "2.5"}}, 0}, {{{"scale", nullptr}}, 0},
                          {{{"scale", true}}, 0}, {{{"scale", -4}}, 0}};
  for (const auto& s : scales) {
    SCOPED_TRACE(s.body.dump());
    if (s.scale)
      EXPECT_EQ(cartoon_scale_from_request(s.body), s.scale);
    else
      EXPECT_THROW(cartoon_scale_from_request(s.body), core::InvalidValueError);
  }
}

// The checks of a request, in the order they run, each before anything is
// queued or submitted.
TEST_F(ProcessRoutesTest, RequestsAreCheckedBeforeAnyWork) {
  // A folder with an image-like name checks that a directory is not taken for a stored file.
  stored("a.png");
  // Creates the folder that the "a folder" cases name in their requests.
  fs::create_directories(uploads() / "folder.png");
  struct Case {
    const char* name;
    std::string body;  // raw JSON text
    int status;
    json answer;
  };
  // The rows run in the route's order of checks: body, tool, run mode, options, factor, then the
  // file. Single and batch requests answer some errors in different shapes, and a batch accepts
  // its names under "filenames" or "files".
  const Case cases[] = {
      {"no body", "", 400, {{"error", "请求数据无效"}}},
      {"not JSON", "{", 400, {{"error", "请求数据无效"}}},
      {"an array", "[1]", 400, {{"error", "请求数据无效"}}},
      {"empty object", "{}", 400, {{"error", "请求数据无效"}}},
      {"single, no tool", R"({"filename":"a.png"})", 400, {{"error", "未知工具"}}},
      {"single, unknown tool", R"({"tool":"magic","filename":"a.png"})", 400, {{"error", "未知工具"}}},
      {"single, bad mode",
       R"({"tool":"hd_backup","instance_type":"x","filename":"a.png"})",
       400,
       {{"error", "运行模式无效"}}},
      // Parameters are judged before the file is looked for.
      {"single, bad option",
       R"({"tool":"hd_backup","tile_count":5,"filename":"missing.png"})",
       400,
       {{"error", "高清放大（备用）档位无效"}}},
      {"single, bad factor", R"({"tool":"cartoon_upscale","scale":40,"filename":"a.png"})", 400, nullptr},
      {"single, missing file",
       R"({"tool":"hd_backup","filename":"missing.png"})",
       404,
       {{"error", "文件不存在，请重新上传"}}},
      {"single, outside the store",
       R"({"tool":"hd_backup","filename":"../data.db"})",
       404,
       {{"error", "文件不存在，请重新上传"}}},
      {"single, a folder",
       R"({"tool":"hd_backup","filename":"folder.png"})",
       404,
       {{"error", "文件不存在，请重新上传"}}},
      {"batch, no tool", R"({"filenames":["a.png"]})", 400, {{"success", false}, {"error", "missing tool"}}},
      {"batch, empty tool", R"({"tool":"","files":["a.png"]})", 400, {{"success", false}, {"error", "missing tool"}}},
      {"batch, unknown tool", R"({"tool":"magic","filenames":["a.png"]})", 400, {{"error", "未知工具"}}},
      {"batch, bad option",
       R"({"tool":"ultra_upscale","output_long_side":1,"filenames":["a.png"]})",
       400,
       {{"error", "超清放大参数无效"}}},
      {"batch, no valid file",
       R"({"tool":"hd_backup","filenames":["missing.png"," ","../data.db",7,"folder.png"]})",
       400,
       {{"success", false}, {"error", "no valid files"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent as raw text rather than through process(), so empty or malformed JSON reaches the route
    // unchanged.
    auto r = alice.post("/api/process").body(c.body).header("Content-Type", "application/json").send();
    EXPECT_EQ(r.status, c.status);
    // A null answer means only the status is checked, as for the bad factor row.
    if (!c.answer.is_null()) {
      EXPECT_EQ(r.json(), c.answer);
    }
  }
  // Every case was refused before any side effect: nothing queued, no batch item, no task at the
  // service, and no account sync.
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(items.size(), 0u);
  EXPECT_EQ(fake.tasks().size(), 0u);
  EXPECT_TRUE(synced.empty()) << "the administration server is asked only about a request that would run";
}

// A signed-in name with no account row is refused without a sync, while a frozen account is synced
// first and then refused, once for a single request and once for a batch.
TEST_F(ProcessRoutesTest, AccountsWithoutARowOrFrozenAreRefused) {
  stored("a.png");
  // Signs in as a name that has no account row.
  ApiClient stranger(app);
  stranger.signed_in("stranger");
  auto r = process(stranger, {{"tool", "hd_backup"}, {"filename", "a.png"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json(), json({{"error", "账号异常"}}));

  accounts.set_status("alice", "frozen");
  for (const json& body :
       {json{{"tool", "hd_backup"}, {"filename", "a.png"}}, json{{"tool", "hd_backup"}, {"filenames", {"a.png"}}}}) {
    r = process(alice, body);
    EXPECT_EQ(r.status, 403) << body;
    EXPECT_EQ(r.json(), json({{"error", "账号已被冻结，请联系管理员"}})) << body;
  }
  // Only the frozen requests were synced; the stranger's request stopped before the sync.
  EXPECT_EQ(synced, (std::vector<std::string>{"alice", "alice"}));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(fake.tasks().size(), 0u);
}

// Draining is checked before the body is read, so even an empty body gets 503, and the refused
// requests never count as active processing.
TEST_F(ProcessRoutesTest, WhileAnUpdateDrainsEvenAnInvalidRequestAnswers503) {
  app.admission().set_draining(true);
  for (const char* body : {"", "{}", R"({"tool":"hd_backup","filenames":["a.png"]})"}) {
    auto r = alice.post("/api/process").body(body).header("Content-Type", "application/json").send();
    EXPECT_EQ(r.status, 503) << body;
    EXPECT_EQ(r.json(), json({{"error", "软件正在重启更新，暂不接受新任务"}, {"code", "UPDATE_RESTARTING"}}));
  }
  // None of the refused requests was counted as active processing.
  EXPECT_EQ(app.admission().active_processing_requests(), 0);
}

// ---- one image in the cloud -------------------------------------------------------

TEST_F(ProcessRoutesTest, ASingleCloudTaskAnswersWithItsResultAndThePageSeesItsEndOnce) {
  // The service reports coins as a string; the answer carries it as the number 2.5.
  TaskScript script;
  script.consume_coins = "2.5";
  fake.queue_task(script);
  auto r = process(alice, {{"tool", "ultra_upscale"},
                           {"filename", stored("a.png")},
                           {"output_long_side", "6144"},
                           {"instance_type", "PLUS"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json answer = r.json();
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["tool_name"], "超清放大（优先使用）");
  EXPECT_EQ(answer["consume_coins"], 2.5);
  for (const char* timing : {"elapsed_seconds", "cloud_elapsed_seconds", "output_wait_seconds",
                             "download_elapsed_seconds", "total_elapsed_seconds"})
    EXPECT_TRUE(answer.contains(timing)) << timing;
  const std::string url = answer["result_url"];
  // The result is saved under the uploads folder; substr(9) strips the leading "/uploads/".
  ASSERT_EQ(url.rfind("/uploads/processed_", 0), 0u) << url;
  EXPECT_TRUE(fs::exists(uploads() / url.substr(9)));

  // What reached the service: the option and the run mode.
  const auto task = fake.tasks().back();
  // The run mode sent as "PLUS" reaches the service lower-cased.
  EXPECT_EQ(task.submission["instanceType"], "plus");
  EXPECT_NE(task.submission.dump().find("6144"), std::string::npos) << task.submission;

  // The first status read after the end reports done at 100 percent; the next reads idle, so the
  // page sees the end only once.
  const json done = status(alice);
  EXPECT_EQ(done["stage"], "done");
  EXPECT_EQ(done["percent"], 100);
  EXPECT_EQ(done["progress_source"], "complete");
  EXPECT_EQ(status(alice), json({{"stage", "idle"}}));

  // The finished task is written to the account's history and the audit log.
  auto history = alice.get("/api/process_history").send().json()["history"];
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["original_name"], "a.png");
  EXPECT_EQ(history[0]["result_name"], url.substr(9));
  EXPECT_EQ(history[0]["scale"], 2);
  EXPECT_NE(audit_text().find("PROCESS | account=alice | tool=超清放大（优先使用）"), std::string::npos);
  EXPECT_EQ(app.admission().active_processing_requests(), 0);
}

// With nothing running, cancel answers 404. The request runs on its own thread and client because
// it blocks until its task ends, and waiting for two status polls makes sure the task is being
// followed before the cancel.
TEST_F(ProcessRoutesTest, ACancelledTaskAnswers499ThenThePageSeesCanceledOnceThenIdle) {
  EXPECT_EQ(alice.post("/api/process_cancel").send().status, 404);

  fake.queue_task(endless_task());
  auto running = std::async(std::launch::async, [&] {
    ApiClient page(app);
    page.signed_in("alice");
    return process(page, {{"tool", "hd_backup"}, {"filename", stored("a.png")}});
  });
  ASSERT_TRUE(eventually([&] { return fake.count(STATUS) >= 2; }, 20s));
  // The request counts as active processing for its whole run.
  EXPECT_EQ(app.admission().active_processing_requests(), 1) << "counted in for its whole run";
  EXPECT_EQ(status(alice)["stage"], "processing");

  auto c = alice.post("/api/process_cancel").send();
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.json(), json({{"canceled", true}, {"message", "取消请求已发送"}}));
  // The blocked request returns 499 once the cancel stops its task.
  auto r = running.get();
  EXPECT_EQ(r.status, 499);
  EXPECT_EQ(r.json(), json({{"canceled", true}, {"error", "用户取消"}}));
  EXPECT_TRUE(fake.tasks().back().canceled);

  // After the cancel, the page sees "canceled" once and then idle.
  const json canceled = status(alice);
  EXPECT_EQ(canceled["stage"], "canceled");
  EXPECT_EQ(canceled["message"], "任务已取消");
  EXPECT_EQ(status(alice), json({{"stage", "idle"}}));
  // Nothing is left to cancel, and the ended task stays ended.
  c = alice.post("/api/process_cancel").send();
  EXPECT_EQ(c.status, 404);
  EXPECT_EQ(c.json(), json({{"canceled", false}, {"message", "当前没有可取消的云端任务"}}));
  EXPECT_EQ(app.admission().active_processing_requests(), 0);
}

// The service answers the cancel with a 500 HTML page; the cancel is still reported as sent and
// the task is stopped here. The fake never marks its task canceled because its cancel call failed.
TEST_F(ProcessRoutesTest, AFailedRemoteCancelStillStopsTheTaskHere) {
  fake.queue_task(endless_task());
  fake.set_reply(CANCEL, 500, "<html>down</html>", "text/html");
  auto running = std::async(std::launch::async, [&] {
    ApiClient page(app);
    page.signed_in("alice");
    return process(page, {{"tool", "hd_backup"}, {"filename", stored("a.png")}});
  });
  ASSERT_TRUE(eventually([&] { return fake.count(STATUS) >= 1; }, 20s));
  ::testing::internal::CaptureStdout();
  auto c = alice.post("/api/process_cancel").send();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.json(), json({{"canceled", true}, {"message", "取消请求已发送"}}));
  EXPECT_NE(out.find("[RH] 取消任务失败，本地继续停止: "), std::string::npos) << out;
  EXPECT_EQ(running.get().status, 499);
  EXPECT_EQ(status(alice)["stage"], "canceled");
  EXPECT_FALSE(fake.tasks().back().canceled);
}

// While one account's cloud task runs, its second request gets 409 and leaves the first task's
// record unchanged; other accounts are not blocked.
TEST_F(ProcessRoutesTest, ASecondCloudTaskOfTheAccountIsRefusedWhileTheFirstRuns) {
  fake.queue_task(endless_task());
  auto first = std::async(std::launch::async, [&] {
    ApiClient page(app);
    page.signed_in("alice");
    return process(page, {{"tool", "hd_backup"}, {"filename", stored("a.png")}});
  });
  ASSERT_TRUE(eventually([&] { return fake.count(STATUS) >= 1; }, 20s));
  // Saved so the refused request can be shown not to have replaced it.
  const auto record = states.get("alice");

  auto r = process(alice, {{"tool", "ultra_upscale"}, {"filename", stored("b.png")}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["error"], "已有云端任务正在处理，请等待完成或取消后再试");
  EXPECT_EQ(states.get("alice"), record) << "the first task keeps its record";
  EXPECT_EQ(fake.tasks().size(), 1u);

  // Another account runs meanwhile.
  EXPECT_EQ(process(bob, {{"tool", "ultra_upscale"}, {"filename", stored("b.png")}}).status, 200);

  // The first one's cancel still reaches the first one.
  EXPECT_EQ(alice.post("/api/process_cancel").send().status, 200);
  // The cancel stopped the first task, which is the front entry of the fake's task list.
  EXPECT_EQ(first.get().status, 499);
  EXPECT_TRUE(fake.tasks().front().canceled);
  // Once it has ended, the account may start again.
  EXPECT_EQ(process(alice, {{"tool", "ultra_upscale"}, {"filename", stored("b.png")}}).status, 200);
}

// Both failures answer 500 with a diag_id and a message that starts with a fixed prefix. The
// diag_id is written to client_error.log and to stdout, and the key quoted by the service is
// removed from everything this side produces.
TEST_F(ProcessRoutesTest, AFailureAnswers500WithADiagnosticAndNoKeyAnywhere) {
  ::testing::internal::CaptureStdout();
  // The service's failure text quotes the key, as some of its errors do.
  TaskScript failing;
  // A task whose only step is a failure, carrying the message below.
  failing.steps = {{"FAILED"}};
  failing.failure_message = "invalid key " + ALICE_KEY + " for node 79";
  fake.queue_task(failing);
  auto r = process(alice, {{"tool", "hd_backup"}, {"filename", stored("a.png")}});
  // A tool without a workflow fails the same way.
  auto ai = process(alice, {{"tool", "rh_ai_image"}, {"filename", stored("a.png")}});
  const std::string out = ::testing::internal::GetCapturedStdout();

  for (const auto& reply : {r, ai}) {
    EXPECT_EQ(reply.status, 500);
    const json answer = reply.json();
    EXPECT_EQ(answer["error"].get<std::string>().rfind("处理失败: ", 0), 0u) << answer;
    EXPECT_EQ(answer["diag_id"].get<std::string>().empty(), false);
  }
  EXPECT_NE(r.json()["error"].get<std::string>().find("for node 79"), std::string::npos);
  const auto diag = r.json()["diag_id"].get<std::string>();
  const auto log = core::try_read_file(dir.path() / "client_error.log").value_or("");
  EXPECT_NE(log.find(diag), std::string::npos);
  EXPECT_NE(log.find("process_unhandled_exception"), std::string::npos);
  EXPECT_NE(out.find("[处理] 未捕获异常: "), std::string::npos);
  EXPECT_NE(out.find("diag_id=" + diag), std::string::npos);

  // The failure text reached the page once, as the final record.
  EXPECT_EQ(status(alice)["stage"], "failed");
  EXPECT_EQ(status(alice)["stage"], "idle");
  // Checks the answers, the error log, the printed output and the audit log for the key.
  for (const auto& text : {r.body, ai.body, log, out, audit_text()})
    EXPECT_EQ(text.find(ALICE_KEY), std::string::npos) << text;
}

// Dropping the table makes the history write fail after the result is downloaded, so the request
// answers 500 while still giving the result's URL.
TEST_F(ProcessRoutesTest, AFailedHistoryWriteFailsTheSingleTaskButSaysWhereItsResultIs) {
  db.get_db().exec("DROP TABLE process_history");
  auto r = process(alice, {{"tool", "hd_backup"}, {"filename", stored("a.png")}});
  EXPECT_EQ(r.status, 500) << r.body;
  const json answer = r.json();
  const std::string error = answer.value("error", "");
  EXPECT_EQ(error.rfind("处理失败: ", 0), 0u) << error;
  EXPECT_TRUE(answer.contains("diag_id"));
  // The task ran and was paid for: its downloaded result stays, and the
  // answer names it.
  ASSERT_TRUE(answer.contains("result_url")) << answer;
  const std::string url = answer["result_url"];
  // The result file is still on disk under the uploads folder.
  EXPECT_TRUE(fs::exists(uploads() / url.substr(std::string("/uploads/").size()))) << url;
  EXPECT_NE(error.find(url), std::string::npos) << error;
  const json failed = status(alice);
  EXPECT_EQ(failed["stage"], "failed");
  // The failed status carries the error without its prefix.
  EXPECT_EQ(failed["message"], error.substr(std::string("处理失败: ").size()));
  EXPECT_EQ(status(alice), json({{"stage", "idle"}}));
}

// ---- batches -----------------------------------------------------------------------

TEST_F(ProcessRoutesTest, TheAccountsCancelStopsItsRunningBatchCloudItem) {
  fake.queue_task(endless_task());
  worker->start();
  // Accepted at once; the batch item then runs on the worker thread.
  ASSERT_EQ(process(alice, {{"tool", "hd_backup"}, {"filenames", {stored("a.png")}}}).status, 200);
  ASSERT_TRUE(eventually([&] { return fake.count(STATUS) >= 2; }, 20s));
  // Status reports which batch file is being processed.
  EXPECT_EQ(status(alice)["batch_filename"], "a.png");

  auto c = alice.post("/api/process_cancel").send();
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.json(), json({{"canceled", true}, {"message", "取消请求已发送"}}));
  // The item ends as canceled, gets a finish time, and is counted in the batch summary.
  ASSERT_TRUE(eventually([&] { return items.copy_of("a.png")->status == "canceled"; }, 20s));
  EXPECT_TRUE(fake.tasks().back().canceled);
  const auto item = *items.copy_of("a.png");
  EXPECT_EQ(item.message, "已取消");
  EXPECT_TRUE(item.finished_at);
  EXPECT_EQ(alice.get("/api/batch_status").send().json()["summary"]["canceled"], 1);
  // The worker's record of the item goes with it; nothing is left to cancel.
  EXPECT_TRUE(eventually([&] { return status(alice) == json({{"stage", "idle"}}); }, 20s));
  EXPECT_EQ(alice.post("/api/process_cancel").send().status, 404);
}

// The history write of a batch item comes after the item is marked done, so its failure is only
// logged.
TEST_F(ProcessRoutesTest, AFailedHistoryWriteOfABatchItemIsLoggedAndTheItemStaysDone) {
  db.get_db().exec("DROP TABLE process_history");
  worker->start();
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(process(alice, {{"tool", "hd_backup"}, {"filenames", {stored("a.png")}}}).status, 200);
  // Waits until the item is done and the account's state record is gone.
  ASSERT_TRUE(eventually([&] { return items.copy_of("a.png")->status == "done" && !states.contains("alice"); }, 20s));
  // Stopping the worker is what makes sure the history write, and its log line, have happened
  // before stdout is read.
  worker.reset();  // the history write comes after the ending; the worker is done with it once stopped
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[History] write failed: "), std::string::npos) << out;
  const auto item = *items.copy_of("a.png");
  EXPECT_EQ(item.status, "done");
  ASSERT_TRUE(item.result_path);
  EXPECT_TRUE(fs::exists(uploads() / *item.result_path));
}

// Names are trimmed and missing files are skipped; a single "filename" is ignored when a list is
// given, and the batch id is trimmed. file_meta gives original names and sizes; a non-string name
// falls back to the file name and a non-number size to 0.
TEST_F(ProcessRoutesTest, ABatchQueuesOneItemPerValidFile) {
  stored("a.png");
  stored("b.png");
  // 81 characters, one past the limit of 80 that the page's batch ids may have.
  const std::string long_id(81, 'x');
  auto r = process(alice, {{"tool", "hd_backup"},
                           {"filenames", {" a.png ", "missing.png", "b.png"}},
                           {"filename", "ignored.png"},
                           {"tile_count", 3},
                           {"instance_type", "plus"},
                           {"batch_id", "  my batch  "},
                           {"file_meta",
                            {{"a.png", {{"original_name", "猫.png"}, {"size", 1234}}},
                             {"b.png", {{"original_name", 5}, {"size", "12"}}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json({{"queued", 2}, {"batch_id", "my batch"}}));

  // Items of one request share their account and creation time and start queued.
  const json a = *items.copy_of("a.png");
  EXPECT_EQ(a["account"], "alice");
  EXPECT_EQ(a["status"], "queued");
  EXPECT_EQ(a["message"], "等待处理");
  EXPECT_EQ(a["original_name"], "猫.png");
  EXPECT_EQ(a["original_size"], 1234);
  EXPECT_EQ(a["original_url"], "/uploads/a.png");
  const json b = *items.copy_of("b.png");
  EXPECT_EQ(b["original_name"], "b.png");
  EXPECT_EQ(b["original_size"], 0);
  EXPECT_EQ(b["created_at"], a["created_at"]);

  // Queued entries carry run mode, workflow options and batch metadata in params, in the order of
  // the request's file list.
  auto first = queue.take(1ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(json(*first)["params"], json({{"instance_type", "plus"},
                                          {"workflow_params", {{"tile_count", 3}}},
                                          {"_batch_id", "my batch"},
                                          {"_original_name", "猫.png"},
                                          {"_original_size", 1234}}));
  EXPECT_EQ(queue.take(1ms)->filename, "b.png");

  // A batch id of 1 to 80 characters is the page's; any other gets a new one.
  struct Id {
    json value;
    bool kept;
  };
  for (const auto& id : {Id{std::string(80, 'y'), true}, Id{std::string(40, 'y') + std::string(40, 'z'), true},
                         Id{long_id, false}, Id{"   ", false}, Id{42, false}}) {
    // Every request below queues a single item, which the loop takes at once so the queue is empty
    // for the next request.
    r = process(alice, {{"tool", "cartoon_upscale"}, {"files", {"a.png"}}, {"batch_id", id.value}, {"scale", "8"}});
    ASSERT_EQ(r.status, 200);
    const std::string got = r.json()["batch_id"];
    // A kept id comes back as sent; any other gets a new 32-character id.
    if (id.kept)
      EXPECT_EQ(got, id.value.get<std::string>());
    else
      EXPECT_EQ(got.size(), 32u) << got;
    auto q = queue.take(1ms);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->scale, 8);  // the local tool keeps its factor, and no run mode
    EXPECT_FALSE(q->instance_type);
  }
}

// A file deleted while its batch is being queued: the route holds on to the
// path it found for each name, so the item is queued or left out whole.
TEST_F(ProcessRoutesTest, ABatchWhoseFileComesAndGoesIsQueuedWholeOrNotAtAll) {
  stored("a.png");
  stored("b.png");
  std::atomic<bool> stop{false};
  // Errors are ignored: either rename may fail when the file is already moved.
  std::thread toggler([&] {
    std::error_code ec;
    while (!stop) {
      fs::rename(uploads() / "b.png", uploads() / "b.away", ec);
      fs::rename(uploads() / "b.away", uploads() / "b.png", ec);
    }
  });
  for (int i = 0; i < 300; ++i) {
    auto r = process(alice, {{"tool", "cartoon_upscale"}, {"files", {"a.png", "b.png"}}, {"scale", "2"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const int queued = r.json()["queued"];
    ASSERT_TRUE(queued == 1 || queued == 2) << queued;
    for (int k = 0; k < queued; ++k) ASSERT_TRUE(queue.take(1ms));
    // Nothing extra was queued beyond the reported count.
    ASSERT_FALSE(queue.take(0ms));
  }
  stop = true;
  toggler.join();
}

// Three scripts are consumed in order: alice's two items finish with 2.5 and 1.5 coins, for a
// total of 4, and bob's item then holds the worker, so alice's third batch waits queued behind it.
TEST_F(ProcessRoutesTest, BatchStatusSummaryAndCancel) {
  worker->start();
  TaskScript coins;
  coins.consume_coins = "2.5";
  fake.queue_task(coins);
  coins.consume_coins = "1.5";
  fake.queue_task(coins);
  fake.queue_task(endless_task());  // bob's, which holds the queue
  auto r = process(alice,
                   {{"tool", "ultra_upscale"}, {"filenames", {stored("a1.png"), stored("a2.png")}}, {"batch_id", "A"}});
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(process(bob, {{"tool", "hd_backup"}, {"filenames", {stored("b1.png")}}, {"batch_id", "B"}}).status, 200);
  ASSERT_EQ(process(alice, {{"tool", "hd_backup"}, {"filenames", {stored("a3.png")}}, {"batch_id", "C"}}).status, 200);

  // Alice's first batch ends; bob's item runs; alice's third waits behind it.
  ASSERT_TRUE(eventually([&] { return fake.count(STATUS) >= 3 && fake.tasks().size() == 3; }, 20s));
  auto mine = alice.get("/api/batch_status?batch_id=A").send().json();
  EXPECT_EQ(mine["summary"]["done"], 2);
  EXPECT_EQ(mine["summary"]["total_rh_coins"], 4);
  EXPECT_EQ(mine["summary"]["total"], 2);
  EXPECT_EQ(mine["results"].size(), 2u);
  EXPECT_EQ(mine["results"]["a1.png"]["status"], "done");
  auto all = alice.get("/api/batch_status").send().json();
  // Without a batch id, alice sees all three of her items and none of bob's.
  EXPECT_EQ(all["results"].size(), 3u) << "bob's item is not shown";
  EXPECT_EQ(all["summary"]["queued"], 1);
  EXPECT_EQ(bob.get("/api/batch_status?batch_id=B").send().json()["summary"]["processing"], 1);

  // Someone else's item is as unknown as one that never was.
  auto c = alice.post("/api/batch_cancel/b1.png").send();
  EXPECT_EQ(c.status, 404);
  EXPECT_EQ(c.json(), json({{"canceled", false}, {"error", "批量任务不存在"}}));
  // A queued item is cancelled at once, and is final after.
  c = alice.post("/api/batch_cancel/some/folder/a3.png").send();
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.json(), json({{"canceled", true}, {"pending", false}, {"status", "canceled"}}));
  c = alice.post("/api/batch_cancel/a3.png").send();
  EXPECT_EQ(c.json(), json({{"canceled", true}, {"terminal", true}, {"status", "canceled"}}));
  c = alice.post("/api/batch_cancel/a1.png").send();
  EXPECT_EQ(c.json(), json({{"canceled", false}, {"terminal", true}, {"status", "done"}}));

  // The running one: cancelled at the service, ends "canceled".
  c = bob.post("/api/batch_cancel/b1.png").send();
  EXPECT_EQ(c.json(), json({{"canceled", true}, {"pending", true}, {"status", "canceling"}}));
  ASSERT_TRUE(eventually([&] { return items.copy_of("b1.png")->status == "canceled"; }, 20s));
  EXPECT_TRUE(fake.tasks().back().canceled);
  // Stops the worker so no further item can start before the task count is read.
  worker.reset();
  EXPECT_EQ(fake.tasks().size(), 3u) << "the cancelled queued item never ran";
  EXPECT_FALSE(items.copy_of("a3.png")->started_at);
}

// Of 12 rows for alice, the default shows 10, a non-integer limit falls back to 10, -1 shows all
// 12 and 0 none; bob's row is never counted.
TEST_F(ProcessRoutesTest, HistoryLimitAndLocalJobs) {
  storage::ProcessHistory history(db);
  for (int i = 0; i < 12; ++i) history.add({"alice", "s.png", "r" + std::to_string(i) + ".png", "hd_backup", 2});
  history.add({"bob", "s.png", "bob.png", "hd_backup", 2});
  struct Case {
    const char* query;
    std::size_t rows;
  };
  for (const auto& c : {Case{"", 10}, Case{"?limit=3", 3}, Case{"?limit=abc", 10}, Case{"?limit=-1", 12},
                        Case{"?limit=0", 0}, Case{"?limit=2.5", 10}})
    EXPECT_EQ(alice.get(std::string("/api/process_history") + c.query).send().json()["history"].size(), c.rows)
        << c.query;

  // Local job records: unknown and foreign ids are not found.
  registry.create("bob", {}, "j-bob");
  jobs::start_cartoon_job(cartoon_jobs, "j-bob", 4);
  // Missing, empty, unknown and foreign job ids all get the same 404 to alice.
  for (const char* q : {"", "?job_id=", "?job_id=nope", "?job_id=j-bob"}) {
    auto r = alice.get(std::string("/api/cartoon_progress") + q).send();
    EXPECT_EQ(r.status, 404) << q;
    EXPECT_EQ(r.json(), json({{"error", "任务不存在"}})) << q;
  }
  // The owner sees the job processing, with progress -1 as set right after the job starts.
  auto r = bob.get("/api/cartoon_progress?job_id=j-bob").send();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["status"], "processing");
  EXPECT_EQ(r.json()["progress"], -1);
}

// The test program copies its input, with the model files its folder needs. A local request
// answers at once with a pending 32-character job id, and polling its progress follows it to
// completion.
TEST_F(ProcessRoutesTest, ALocalJobAnswersAtOnceAndIsFollowedToItsEnd) {
  // The upscaler's stand-in program, copying its input.
  const auto folder = dir.path() / "local_upscaler";
  fs::create_directories(folder / "models");
  for (const char* model : {"digital-art-4x.bin", "digital-art-4x.param"})
    core::write_new_file(folder / "models" / model, "m");
  // Copies the test program named by the build macro in as the upscaler binary.
  fs::copy_file(LUMIDREL_FAKE_UPSCAYL, folder / "upscayl-bin");
  core::write_new_file(folder / "mode", "copy\n");

  auto r = process(
      alice,
      {{"tool", "cartoon_upscale"}, {"filename", stored("a.png")}, {"scale", "2"}, {"instance_type", "whatever"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string job_id = r.json()["job_id"];
  EXPECT_EQ(r.json()["pending"], true);
  EXPECT_EQ(job_id.size(), 32u);
  const auto registered = registry.get(job_id);
  ASSERT_TRUE(registered);
  EXPECT_EQ(json(*registered), json({{"job_id", job_id},
                                     {"account", "alice"},
                                     {"stage", "processing"},
                                     {"tool", "cartoon_upscale"},
                                     {"scale", 2},
                                     {"filename", "a.png"}}));

  json job;
  // Polls until the job leaves "processing", allowing up to 20 seconds.
  ASSERT_TRUE(eventually(
      [&] {
        job = alice.get("/api/cartoon_progress?job_id=" + job_id).send().json();
        return job.value("status", "") != "processing";
      },
      20s));
  EXPECT_EQ(job["status"], "completed") << job;
  // The result is named from the job id.
  EXPECT_EQ(job["result_url"], "/uploads/processed_" + job_id + ".png");
  EXPECT_EQ(job["tool_name"], "卡通/插画放大");
  EXPECT_TRUE(fs::exists(uploads() / ("processed_" + job_id + ".png")));
  EXPECT_EQ(alice.get("/api/process_history").send().json()["history"][0]["scale"], 2);
  // A finished local job is no work left for an update to wait for.
  EXPECT_EQ(app.admission().with_lock(
                [&] { return app.admission().active_processing_count_locked(states, items, cartoon_jobs); }),
            0);
  // The job id is not found for another account.
  EXPECT_EQ(bob.get("/api/cartoon_progress?job_id=" + job_id).send().status, 404);
}

// At factor 16, the 1000x1000 picture would become 16000x16000, or 256,000,000 pixels, above the
// cap in the message. Single and batch requests are both refused before anything is queued or
// started. At factor 8 it is 8000x8000, or 64,000,000 pixels, and is accepted.
TEST_F(ProcessRoutesTest, ALocalEnlargementPastThePixelCapIsRefusedBeforeItRuns) {
  core::write_new_file(uploads() / "big.png",
                       imaging::fixtures::encode(imaging::fixtures::solid(1000, 1000, {1, 2, 3}), ".png"));
  for (const json& body : {json{{"tool", "cartoon_upscale"}, {"filename", "big.png"}, {"scale", 16}},
                           json{{"tool", "cartoon_upscale"}, {"filenames", {"big.png"}}, {"scale", 16}}}) {
    auto r = process(alice, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json()["error"], "放大结果过大（16000x16000，超过 178956970 像素）") << r.body;
  }
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(cartoon_jobs.size(), 0u);
  // The same picture at a factor that fits is taken.
  EXPECT_EQ(process(alice, {{"tool", "cartoon_upscale"}, {"filenames", {"big.png"}}, {"scale", 8}}).status, 200);
}

// A session marked logged in but with an empty account is treated as signed out, the same as no
// session.
TEST_F(ProcessRoutesTest, AnAccountlessSessionIsNotSignedInForTheTaskRoutes) {
  ApiClient nameless(app);
  // Builds the cookie directly, since signing in requires a non-empty account.
  nameless.set_cookie(nameless.session_cookie({{"logged_in", true}, {"user_account", ""}}));
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", "/api/process_status"},
                                                                                     {"POST", "/api/process_cancel"}}) {
    auto r = nameless.request(method, path).send();
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.json(), json({{"error", "未登录"}})) << path;
  }
  ApiClient signed_out(app);
  EXPECT_EQ(signed_out.get("/api/batch_status").send().status, 401);
}

}  // namespace
}  // namespace lumidrel::api
