// Following a task against the fake RunningHub on 127.0.0.1, cycle by cycle:
// what the account's record shows after each status query, when the queue is
// asked, when a result is looked for and downloaded, and how downloads and
// submissions are retried.
#include "cloud/task_polling.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/numbers.hpp"
#include "fakes/fake_runninghub.hpp"
#include "imaging/image_fixtures.hpp"
#include "jobs/process_state.hpp"
#include "support/fast_timings.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::cloud {
namespace {

using namespace std::chrono_literals;
using fakes::FakeRunningHub;
using fakes::RunningHubRequest;
using fakes::TaskScript;
using fakes::TaskStep;
using jobs::ProcessState;
using lumidrel::testing::fast_timings;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The only key the fake is given. Every request made for ACCOUNT carries it, and the failed-task
// test checks that it never shows up in an error text or on the console.
const std::string KEY = "rh-5c1e8a7d3f9b2e604a1d7c8e9f0b3a2d";
// The only account the key lookup in SetUp and in the submission tests resolves; any other account
// name gets an empty string instead of a key.
const std::string ACCOUNT = "alice";
// Status queries mark the cycles: watch_cycles copies the record on each one, and counting them
// counts the polling cycles.
constexpr const char* STATUS = "/task/openapi/status";
constexpr const char* QUERY = "/openapi/v2/query";
// The outputs query, counted to tell when the follower asked for a result address separately from
// the status answer.
constexpr const char* OUTPUTS = "/task/openapi/outputs";
// The account's queue query. The counts it returns are what the queued messages and the queue_*
// fields are built from.
constexpr const char* QUEUE = "/openapi/v2/queue/status";
constexpr const char* CREATE = "/task/openapi/create";

// A 5 s cycle takes 5 ms; the limits on answers stay loose, since loopback
// answers on a busy machine can take a while.
std::string queue_answer(int running, int queued) {
  // totalCurrentTasks is the sum of the two counts, for example 0 running and 3 queued give a
  // total of 3; the queued cases compare queue_total_tasks with that sum.
  return nlohmann::json{
      {"code", 0},
      {"msg", "success"},
      {"data", {{"runningCount", running}, {"queuedCount", queued}, {"totalCurrentTasks", running + queued}}}}
      .dump();
}

// The record's fields that matter here, for comparing whole records.
nlohmann::json view(const std::optional<ProcessState>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); }

// Google Test builds a new fixture for every TEST_F, so each test starts with its own fake,
// records, upload directory and follower.
class TaskPollingTest : public imaging::fixtures::ImagingTest {
 protected:
  void SetUp() override {
    // ASSERT inside SetUp ends the test before any request is made if the fake cannot listen.
    ASSERT_TRUE(fake.start());
    fake.add_key(KEY, 100);
    // upload_files iterates this directory, and directory_iterator throws on a directory that does
    // not exist, so it is created even for tests that never download.
    std::filesystem::create_directories(uploads());
    // api and follower are optionals so they can be built here, after fake.start() has given the
    // fake its URL.
    api.emplace(
        fake.url(), [](const std::string& a) { return a == ACCOUNT ? KEY : std::string(); }, LUMIDREL_RESOURCE_DIR,
        fast_timings());
    // The follower writes progress into states and downloads into uploads(); later tests build
    // extra followers the same way with other limits or base URLs.
    follower.emplace(*api, states, items, uploads(), fake.url(), fast_timings());
  }

  std::filesystem::path uploads() const { return dir.path() / "uploads"; }

  // Submits a task that follows the script; the fake's record of requests
  // starts afresh.
  std::string submit(TaskScript script) {
    // The script must be queued before the submission so the task created by run_ai_app follows
    // it.
    fake.queue_task(std::move(script));
    auto task = api->client().run_ai_app("app", ordered_json::array(), ACCOUNT);
    // Clearing after run_ai_app keeps the create request out of every count a test makes of the
    // polling, such as count(STATUS) or count(OUTPUTS).
    fake.clear_requests();
    return task["taskId"].get<std::string>();
  }

  // The record the pipeline leaves before it polls.
  ProcessState& start_record(ProcessState s = {}) {
    // Only fields left unset are filled, so a caller's own stage or times win. The defaults place
    // the start 200 s and the cloud start 100 s in the past, which the metrics test checks
    // against.
    const double now = core::now_epoch();
    if (!s.stage) s.stage = "queued";
    if (!s.started_at) s.started_at = now - 200;
    if (!s.cloud_started_at) s.cloud_started_at = now - 100;
    states.set(ACCOUNT, s);
    // Returns a reference into states rather than the copy s, so callers see the stored record.
    return *states.get(ACCOUNT);
  }

  // Copies the record at every status query: entry n is what cycle n left
  // (entry 0 is the record before the first cycle).
  void watch_cycles() {
    // The hook runs for every request the fake gets, possibly on the fake's own thread, hence the
    // lock. Because the copy is taken as the status query arrives, it holds what the previous
    // cycle left.
    fake.on_request([this](const RunningHubRequest& r) {
      if (r.path != STATUS) return;
      std::lock_guard lk(seen_mu);
      seen.push_back(states.copy_of(ACCOUNT));
    });
  }
  // Returns a copy under the lock so a test can read it while the hook might still append.
  std::vector<std::optional<ProcessState>> cycles() {
    std::lock_guard lk(seen_mu);
    return seen;
  }

  // Only direct entries are listed, in the order the filesystem gives. Tests compare the result
  // with an empty list or a single path, so order never matters.
  std::vector<std::filesystem::path> upload_files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(uploads())) out.push_back(e.path());
    return out;
  }

  // Members are destroyed in reverse order, so follower, which refers to api, states and items,
  // goes before them and dir goes last.
  lumidrel::testing::TempDir dir;
  jobs::ProcessStates states;
  jobs::BatchItems items;
  FakeRunningHub fake;
  std::optional<RunningHubApi> api;
  std::optional<RhTaskFollower> follower;
  // seen_mu guards seen, which the request hook fills from the fake's side.
  std::mutex seen_mu;
  std::vector<std::optional<ProcessState>> seen;
};

TEST_F(TaskPollingTest, AnUnavailableQueueShowsTheCheckingStageForThreeCyclesThenProcessing) {
  TaskScript script;
  // Five scripted answers make five status queries, so after holds entry 0 (before the first
  // cycle) through entry 4 (what the fourth RUNNING cycle left).
  script.steps = {{"RUNNING"}, {"RUNNING"}, {"RUNNING"}, {"RUNNING"}, {"SUCCESS"}};
  const auto id = submit(script);
  start_record();
  // The queue answers with an HTML error page, so no queue counts are ever available.
  fake.set_reply(QUEUE, 500, "<html>busy</html>", "text/html");
  watch_cycles();

  follower->poll_rh_task(id, ACCOUNT);

  auto after = cycles();
  ASSERT_EQ(after.size(), 5u);
  // The first three cycles keep the checking stage with 0 percent and no one ahead; after[4] shows
  // that the fourth RUNNING cycle switches to an indeterminate processing record with percent -1.
  for (int cycle = 1; cycle <= 3; ++cycle) {
    SCOPED_TRACE(cycle);
    const auto& s = after[cycle];
    ASSERT_TRUE(s);
    EXPECT_EQ(s->stage, "checking_queue");
    EXPECT_EQ(s->message, "正在确认云端排队状态...");
    EXPECT_EQ(s->percent, 0);
    EXPECT_EQ(s->progress_source, "queue_unavailable");
    EXPECT_EQ(s->queue_ahead, 0);
    EXPECT_EQ(s->task_id, id);
  }
  ASSERT_TRUE(after[4]);
  EXPECT_EQ(after[4]->stage, "processing");
  EXPECT_EQ(after[4]->message, "云端处理中...");
  EXPECT_EQ(after[4]->percent, -1);
  EXPECT_EQ(after[4]->progress_source, "indeterminate");
}

TEST_F(TaskPollingTest, QueueCountsDecideBetweenQueuedAndProcessing) {
  struct Case {
    const char* name;
    TaskStep step;
    int running, queued;
    const char* stage;
    const char* message;
    double percent;
    std::optional<std::int64_t> ahead;
  };
  // In the first case 0 running and 3 queued give 2 ahead. The second case's third step field is
  // the task's own place, 5, which is used as is even though the counts (1 and 2) add up to only
  // 3.
  const std::vector<Case> cases = {
      {"running status, queue confirms waiting",
       {"RUNNING"},
       0,
       3,
       "queued",
       "排队中，前方约2人（运行0 / 排队3）",
       0,
       2},
      // The task's own place is told as it is, not beside counts that
      // cannot add up to it.
      {"queue position from the answer", {"QUEUED", {}, 5}, 1, 2, "queued", "排队中，前方还有5位", 0, 5},
      {"the answer says nobody is ahead", {"QUEUED", {}, 0}, 0, 3, "queued", "排队中，等待云端开始处理...", 0, 0},
      {"nobody ahead", {"PENDING"}, 0, 1, "queued", "排队中，等待云端开始处理...", 0, 0},
      {"the account's tasks are running", {"RUNNING"}, 1, 3, "processing", "模型加载中，请稍候...", -1, 0},
      {"a percentage outweighs the queued status", {"QUEUED", 20.0}, 0, 3, "processing", "云端处理中 20.0%", 20, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing scripts and seen keeps the previous case's leftovers out of this case's task and
    // its cycle copies.
    fake.clear_scripts();
    seen.clear();
    TaskScript script;
    script.steps = {c.step, {"SUCCESS"}};
    const auto id = submit(script);
    start_record();
    // set_reply applies to every queue query of this case, not to just one.
    fake.set_reply(QUEUE, 200, queue_answer(c.running, c.queued));
    watch_cycles();

    follower->poll_rh_task(id, ACCOUNT);

    auto after = cycles();
    // Cycle 1 is the scripted step and cycle 2 the SUCCESS, so at least two status queries are
    // expected.
    ASSERT_GE(after.size(), 2u);
    ASSERT_TRUE(after[1]);
    EXPECT_EQ(after[1]->stage, c.stage);
    EXPECT_EQ(after[1]->message, c.message);
    EXPECT_EQ(after[1]->percent, c.percent);
    EXPECT_EQ(after[1]->queue_ahead, c.ahead);
    // The queue_* counts are only checked for queued outcomes, where they come from the queue
    // answer.
    if (std::string(c.stage) == "queued") {
      EXPECT_EQ(after[1]->progress_source, "queue");
      EXPECT_EQ(after[1]->queue_running_count, c.running);
      EXPECT_EQ(after[1]->queue_queued_count, c.queued);
      EXPECT_EQ(after[1]->queue_total_tasks, c.running + c.queued);
    }
    // Only a task without any sign of work asks for the queue.
    EXPECT_EQ(fake.count(QUEUE), c.step.percent ? 0u : 1u);
  }
}

TEST_F(TaskPollingTest, AFreshRealtimePercentageKeepsThePageOnTheFeed) {
  struct Case {
    const char* name;
    TaskStep step;
    double realtime_age;
    const char* stage;
    double percent;
    const char* source;
  };
  // A feed updated 1 s ago keeps the record at its own 30 percent even against an HTTP 60; at 16 s
  // of silence the HTTP answer or the queue takes over.
  const std::vector<Case> cases = {
      {"queued status, fresh feed", {"QUEUED"}, 1, "polling", 30, "websocket"},
      {"HTTP percentage, fresh feed", {"RUNNING", 60.0}, 1, "polling", 30, "websocket"},
      {"queued status, feed silent for 16 s", {"QUEUED"}, 16, "queued", 0, "queue"},
      {"HTTP percentage, feed silent for 16 s", {"RUNNING", 60.0}, 16, "processing", 60, "http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    TaskScript script;
    script.steps = {c.step, {"SUCCESS"}};
    const auto id = submit(script);
    ProcessState feed;
    feed.stage = "polling";
    feed.percent = 30;
    feed.progress_source = "websocket";
    // progress_updated_at is in epoch seconds, so the feed's age is real time and is not scaled by
    // fast_timings.
    feed.progress_updated_at = core::now_epoch() - c.realtime_age;
    feed.task_id = id;
    start_record(feed);
    watch_cycles();

    follower->poll_rh_task(id, ACCOUNT);

    auto after = cycles();
    ASSERT_GE(after.size(), 2u);
    ASSERT_TRUE(after[1]);
    EXPECT_EQ(after[1]->stage, c.stage);
    EXPECT_EQ(after[1]->percent, c.percent);
    EXPECT_EQ(after[1]->progress_source, c.source);
  }
}

TEST_F(TaskPollingTest, TheHttpPercentageIsShownAtMost99UntilTheDownload) {
  struct Case {
    double reported;
    const char* message;
    double stored;
  };
  // The text names the task's own tool, in the tool table's words.
  for (const auto& c : std::vector<Case>{{100, "老照片修复处理中 99.0%", 99}, {0.5, "老照片修复处理中 50.0%", 50}}) {
    SCOPED_TRACE(c.reported);
    seen.clear();
    TaskScript script;
    // Two RUNNING answers and a SUCCESS give three status queries, matching the three entries
    // checked below.
    script.steps = {{"RUNNING", c.reported}, {"RUNNING", c.reported}, {"SUCCESS"}};
    const auto id = submit(script);
    start_record();
    watch_cycles();

    // The empty third argument means no cancel check. "old_photo_restore" selects the tool whose
    // name starts the progress message.
    follower->poll_rh_task(id, ACCOUNT, {}, "old_photo_restore");

    auto after = cycles();
    ASSERT_EQ(after.size(), 3u);
    for (int cycle = 1; cycle <= 2; ++cycle) {
      ASSERT_TRUE(after[cycle]);
      EXPECT_EQ(after[cycle]->stage, "processing");
      EXPECT_EQ(after[cycle]->message, c.message);
      EXPECT_EQ(after[cycle]->percent, c.stored);
      EXPECT_EQ(after[cycle]->progress_source, "http");
      EXPECT_EQ(after[cycle]->queue_ahead, 0);
    }
    // After the download the record is still at 99 in the download stage; this loop never writes
    // 100.
    auto last = states.copy_of(ACCOUNT);
    EXPECT_EQ(last->stage, "downloading_result");
    EXPECT_EQ(last->percent, 99);
  }
}

TEST_F(TaskPollingTest, ASuccessWithoutAddressAsksForTheOutputsAndDownloadsInTheSameCycle) {
  TaskScript script;
  // No step carries a result address, so the SUCCESS answer has to be completed by an outputs
  // query.
  script.steps = {{"RUNNING"}, {"SUCCESS"}};
  script.consume_coins = "2.5";
  const auto id = submit(script);
  start_record();

  const auto result = follower->poll_rh_task(id, ACCOUNT);

  // Two status queries mean the outputs query and the download happened in the SUCCESS cycle
  // itself, not in an extra cycle; the legacy QUERY endpoint is not needed when the outputs
  // answer.
  EXPECT_EQ(fake.count(STATUS), 2u);
  EXPECT_EQ(fake.count(OUTPUTS), 1u);
  EXPECT_EQ(fake.count(QUERY), 0u);
  // The download request sends browser-like User-Agent and Accept headers and no Authorization
  // header, so the key is not sent to the file host.
  const auto gets = fake.requests(FakeRunningHub::file_path(id));
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].headers.at("user-agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Vexmora/1.0");
  EXPECT_EQ(gets[0].headers.at("accept"), "image/avif,image/webp,image/png,image/jpeg,image/*,*/*;q=0.8");
  EXPECT_EQ(gets[0].authorization, "");

  // The file is named processed_ plus 32 lowercase hex digits plus .png, lies directly in
  // uploads(), and is the only file there.
  EXPECT_THAT(result.result_filename, MatchesRegex("processed_[0-9a-f]{32}\\.png"));
  EXPECT_EQ(result.result_path, uploads() / result.result_filename);
  EXPECT_EQ(upload_files(), std::vector<std::filesystem::path>{result.result_path});
  EXPECT_EQ(imaging::fixtures::decode(core::read_file(result.result_path)).width(), 2);

  // The record was started 200 s and the cloud task 100 s before the poll;
  // the poll itself takes a fraction of a second, a few on a busy machine.
  EXPECT_EQ(result.metrics.consume_coins, 2.5);
  ASSERT_TRUE(result.metrics.cloud_elapsed_seconds && result.metrics.total_elapsed_seconds &&
              result.metrics.download_elapsed_seconds);
  // The tolerance of 5 s covers the time the poll itself takes on a loaded machine.
  EXPECT_NEAR(*result.metrics.cloud_elapsed_seconds, 100, 5);
  EXPECT_NEAR(*result.metrics.total_elapsed_seconds, 200, 5);
  EXPECT_LE(*result.metrics.download_elapsed_seconds, 5);
  EXPECT_FALSE(result.metrics.output_wait_seconds);  // the address came with the success

  auto s = states.copy_of(ACCOUNT);
  EXPECT_EQ(s->stage, "downloading_result");
  EXPECT_EQ(s->message, "正在下载结果图...");
  // All three timestamps are set by the time the poll returns.
  EXPECT_TRUE(s->cloud_finished_at && s->download_started_at && s->download_finished_at);
  EXPECT_EQ(s->total_elapsed_seconds, result.metrics.total_elapsed_seconds);
}

TEST_F(TaskPollingTest, ASuccessWaitsForItsOutputsAndGivesUpAfter120Cycles) {
  // An outputs answer with an empty data array and a legacy answer with null results both count as
  // "no address yet".
  const std::string no_outputs = R"({"code":0,"msg":"success","data":[]})";
  const std::string legacy_without_results = R"({"taskId":"1","status":"SUCCESS","results":null})";

  // Two cycles without an address, then the outputs are there.
  TaskScript script;
  script.steps = {{"SUCCESS"}};
  auto id = submit(script);
  start_record();
  // Each cycle asks both endpoints once, so queuing two replies for each gives exactly two waiting
  // cycles before the fake's own outputs answer supplies the address on the third.
  for (int i = 0; i < 2; ++i) {
    fake.queue_reply(OUTPUTS, 200, no_outputs);
    fake.queue_reply(QUERY, 200, legacy_without_results);
  }
  watch_cycles();
  auto result = follower->poll_rh_task(id, ACCOUNT);
  auto after = cycles();
  // Three status queries: two waiting cycles and the cycle that finds the address.
  ASSERT_EQ(after.size(), 3u);
  for (int cycle = 1; cycle <= 2; ++cycle) {
    ASSERT_TRUE(after[cycle]);
    EXPECT_EQ(after[cycle]->stage, "success_waiting_output");
    EXPECT_EQ(after[cycle]->message, "云端已完成，正在生成结果文件...");
    EXPECT_EQ(after[cycle]->percent, 99);
    EXPECT_EQ(after[cycle]->progress_source, "http");
    // The wait for outputs is recorded as starting at the moment the cloud finished.
    EXPECT_EQ(after[cycle]->output_wait_started_at, after[cycle]->cloud_finished_at);
  }
  EXPECT_EQ(result.metrics.output_wait_seconds, 0);
  EXPECT_EQ(fake.count(FakeRunningHub::file_path(id)), 1u);

  // Never any address: the task fails after the allowed cycles.
  fake.on_request(nullptr);
  fake.clear_scripts();
  // An empty outputs array on the script keeps every outputs answer empty, so no address ever
  // appears.
  script.outputs = nlohmann::json::array();
  id = submit(script);
  start_record();
  try {
    follower->poll_rh_task(id, ACCOUNT);
    ADD_FAILURE() << "no error";
  } catch (const RunningHubError& e) {
    EXPECT_STREQ(e.what(), "任务成功但输出结果仍未就绪");
  }
  // One status query per allowed waiting attempt, with none made after the limit is reached.
  EXPECT_EQ(fake.count(STATUS), static_cast<std::size_t>(RH_OUTPUT_WAIT_ATTEMPTS));
}

TEST_F(TaskPollingTest, ARefusedDownloadIsRetriedWithTheFreshOutputAddress) {
  TaskScript script;
  script.task_id = "1900000000000000403";
  const std::string stale = "/__files/stale-signature.png";
  // The SUCCESS answer carries a result address pointing at a path of the fake other than the
  // task's file path.
  script.steps = {{"SUCCESS", {}, {}, {{"results", {{{"url", fake.url() + stale}}}}}}};
  const auto id = submit(script);
  start_record();
  // queue_reply refuses only the first download of that address.
  fake.queue_reply(stale, 403, "Forbidden", "text/plain");

  const auto result = follower->poll_rh_task(id, ACCOUNT);

  // Exactly one refused try, one outputs query for a fresh address, and one successful download
  // from it.
  EXPECT_EQ(fake.count(stale), 1u);
  EXPECT_EQ(fake.count(OUTPUTS), 1u);
  EXPECT_EQ(fake.count(FakeRunningHub::file_path(id)), 1u);
  EXPECT_TRUE(std::filesystem::exists(result.result_path));
}

TEST_F(TaskPollingTest, OnlyAResultThatDecodesIsKept) {
  const std::string png = imaging::fixtures::png_frames(32, 32, {{{10, 20, 30}}});
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> script;
    std::size_t downloads;
    const char* error;  // nullptr: the second try succeeds
  };
  // An error page served once costs one extra download. A half PNG or a 403 on every try ends
  // after five downloads with the reason and the task's whereabouts in the error.
  const std::vector<Case> cases = {
      {"an error page once", [&](const std::string& p) { fake.queue_reply(p, 200, "<html>oops</html>", "text/html"); },
       2, nullptr},
      {"a cut-off PNG every time",
       [&](const std::string& p) { fake.set_reply(p, 200, png.substr(0, png.size() / 2), "image/png"); }, 5,
       "结果图下载失败: 结果文件不是有效图片"},
      {"a refusal every time", [&](const std::string& p) { fake.set_reply(p, 403, "Forbidden", "text/plain"); }, 5,
       "结果图下载失败: HTTP 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_scripts();
    // Files left by the previous case are removed so the emptiness check sees only this case's
    // leftovers.
    for (const auto& f : upload_files()) std::filesystem::remove(f);
    TaskScript script;
    script.steps = {{"SUCCESS"}};
    const auto id = submit(script);
    start_record();
    const auto path = FakeRunningHub::file_path(id);
    // Each case installs its replies on the task's own file path before polling starts.
    c.script(path);

    std::optional<RhTaskResult> result;
    std::string error;
    try {
      result = follower->poll_rh_task(id, ACCOUNT);
    } catch (const RunningHubError& e) {
      error = e.what();
    }
    EXPECT_EQ(fake.count(path), c.downloads);
    if (c.error) {
      // The error text is the failure reason followed directly by rh_task_whereabouts(id).
      EXPECT_EQ(error, c.error + rh_task_whereabouts(id));
      // Neither the result nor a half-written temporary file stays behind.
      EXPECT_TRUE(upload_files().empty());
      // The address came from the outputs, and each failure but the last
      // asked them for a fresh one.
      EXPECT_EQ(fake.count(OUTPUTS), c.downloads);
    } else {
      ASSERT_TRUE(result) << error;
      EXPECT_EQ(upload_files(), std::vector<std::filesystem::path>{result->result_path});
      EXPECT_NO_THROW(imaging::fixtures::decode(core::read_file(result->result_path)));
    }
  }
}

TEST_F(TaskPollingTest, AResultPastTheDownloadCapIsCutOffOnceAndTheTaskIsNamed) {
  // A cap of 1 MiB stands for the real one; the fake streams 64 MiB without
  // holding it.
  RhTaskFollower capped(*api, states, items, uploads(), fake.url(), fast_timings(), 1u << 20);
  // Both a declared Content-Length and a chunked stream without one must be cut off at the cap.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "sent without a length" : "its length declared");
    TaskScript script;
    script.steps = {{"SUCCESS"}};
    script.result_stream_bytes = 64u << 20;
    script.result_stream_chunked = chunked;
    const auto id = submit(script);
    start_record();

    std::string error;
    try {
      capped.poll_rh_task(id, ACCOUNT);
      ADD_FAILURE() << "no error";
    } catch (const RunningHubError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "结果图下载失败: 结果文件过大（超过 1 MB），已停止下载" + rh_task_whereabouts(id));
    // The task id is part of the whereabouts text, so the error names the task.
    EXPECT_THAT(error, HasSubstr(id));
    // Another address of the same result would be as large: one try only.
    EXPECT_EQ(fake.count(FakeRunningHub::file_path(id)), 1u);
    EXPECT_TRUE(upload_files().empty()) << "no .part file stays";
  }
}

TEST_F(TaskPollingTest, AFailedTaskFailsWithTheServicesReasonAndFollowsNoLinkInIt) {
  TaskScript script;
  script.task_id = "1900000000000000500";
  const std::string link = fake.url() + FakeRunningHub::file_path(*script.task_id);
  script.steps = {{"RUNNING"}, {"FAILED"}};
  // The failure reason carries both a link to the task's file path on the fake and the key.
  script.failure_message = "显存不足，详情见 " + link + " （key " + KEY + "）";
  const auto id = submit(script);
  start_record();

  ::testing::internal::CaptureStdout();
  std::string error;
  try {
    follower->poll_rh_task(id, ACCOUNT);
  } catch (const RunningHubError& e) {
    error = e.what();
  }
  const std::string console = ::testing::internal::GetCapturedStdout();

  // The reason is kept up to and including the link, while the key is left out of both the error
  // and the console.
  EXPECT_THAT(error, StartsWith("任务失败: 显存不足，详情见 " + link));
  EXPECT_THAT(error, Not(HasSubstr(KEY)));
  EXPECT_THAT(console, HasSubstr("[RH] 任务状态: RUNNING (attempt 1)"));
  EXPECT_THAT(console, Not(HasSubstr(KEY)));
  // No download and no outputs query: a failed status ends the poll without following the link.
  EXPECT_EQ(fake.count(FakeRunningHub::file_path(id)), 0u);
  EXPECT_EQ(fake.count(OUTPUTS), 0u);
  EXPECT_TRUE(upload_files().empty());
}

TEST_F(TaskPollingTest, AnAddressInARunningAnswerIsNoResult) {
  TaskScript script;
  const std::string preview = "/__files/preview.png";
  // The RUNNING answer carries an address to a preview file; only the task's file path should be
  // fetched after the SUCCESS.
  script.steps = {{"RUNNING", {}, {}, {{"results", {{{"url", fake.url() + preview}}}}}}, {"SUCCESS"}};
  const auto id = submit(script);
  start_record();

  follower->poll_rh_task(id, ACCOUNT);

  EXPECT_EQ(fake.count(preview), 0u);
  EXPECT_EQ(fake.count(STATUS), 2u);
  EXPECT_EQ(fake.count(FakeRunningHub::file_path(id)), 1u);
}

TEST_F(TaskPollingTest, AnAddressInAnAnswerWithoutAKnownStatusIsTheResult) {
  struct Case {
    const char* name;
    std::function<nlohmann::json(const std::string& url)> answer;
  };
  // Three answer shapes with an address but no recognised status: no status at all, an unknown
  // status text, and an unknown taskStatus value.
  const std::vector<Case> cases = {
      {"no status at all",
       [](const std::string& url) {
         return nlohmann::json{{"code", 0}, {"msg", "success"}, {"data", {{{"fileUrl", url}}}}};
       }},
      {"an unknown status text",
       [](const std::string& url) {
         return nlohmann::json{{"code", 0}, {"msg", "success"}, {"data", "SUCCESSFUL"}, {"results", {{{"url", url}}}}};
       }},
      {"an unknown status member",
       [](const std::string& url) {
         return nlohmann::json{{"code", 0}, {"data", {{"taskStatus", "successful"}, {"fileUrl", url}}}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_scripts();
    TaskScript script;
    script.steps = {{"RUNNING"}};
    const auto id = submit(script);
    start_record();
    // set_reply overrides the script for every status query, so each answer looks the same.
    fake.set_reply(STATUS, 200, c.answer(fake.url() + FakeRunningHub::file_path(id)).dump());
    // Before, such a task was polled until a cancel: this one gives up after
    // a few cycles instead of hanging the test.
    const auto too_long = [&] { return fake.count(STATUS) > 5; };

    const auto result = follower->poll_rh_task(id, ACCOUNT, too_long);

    // The address is taken on the first status query and downloaded once, and cloud_finished_at is
    // set.
    EXPECT_EQ(fake.count(STATUS), 1u);
    EXPECT_EQ(fake.count(FakeRunningHub::file_path(id)), 1u);
    EXPECT_TRUE(std::filesystem::exists(result.result_path));
    EXPECT_TRUE(states.copy_of(ACCOUNT)->cloud_finished_at);
  }
}

TEST_F(TaskPollingTest, ATaskFollowedPastTheTimeLimitFailsAndNamesTheTask) {
  auto timings = fast_timings();
  // 60 ms turns into "0.06 秒" in the error message.
  timings.rh_task_time_limit = 60ms;
  RhTaskFollower limited(*api, states, items, uploads(), fake.url(), timings);
  TaskScript script;
  script.steps = {{"RUNNING", 10.0}};
  const auto id = submit(script);
  start_record();

  const auto started = std::chrono::steady_clock::now();
  try {
    // The check that stops after 2000 status queries is only a backstop; reaching it throws
    // TaskCancelled, which the test reports as a failure.
    limited.poll_rh_task(id, ACCOUNT, [&] { return fake.count(STATUS) > 2000; });
    ADD_FAILURE() << "no error";
  } catch (const RunningHubError& e) {
    EXPECT_EQ(std::string(e.what()), "任务等待超过 0.06 秒仍未结束，已停止等待" + rh_task_whereabouts(id));
    // The time limit is reported as an upstream timeout, not as a plain failure.
    EXPECT_EQ(e.kind(), core::ErrorKind::UpstreamTimeout);
  } catch (const jobs::TaskCancelled&) {
    ADD_FAILURE() << "polled without end";
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);
  EXPECT_GE(fake.count(STATUS), 2u);
  // The service-side task is not cancelled when the limit is reached.
  EXPECT_FALSE(fake.tasks().back().canceled) << "the task is left to the service";
  // The real limit is hours: far beyond any task, scaled down by tests only.
  EXPECT_EQ(config::Timings{}.rh_task_time_limit, std::chrono::hours(6));
}

TEST_F(TaskPollingTest, ARelativeResultPathIsResolvedAgainstTheServiceBase) {
  // The base's own path is replaced by the result's.
  RhTaskFollower based(*api, states, items, uploads(), fake.url() + "/openapi/v2/", fast_timings());
  TaskScript script;
  script.task_id = "1900000000000000777";
  script.steps = {
      {"SUCCESS", {}, {}, {{"note", "结果保存在 " + FakeRunningHub::file_path(*script.task_id) + "?sign=ab12 中"}}}};
  const auto id = submit(script);
  start_record();

  const auto result = based.poll_rh_task(id, ACCOUNT);

  const auto gets = fake.requests(FakeRunningHub::file_path(id));
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].query.at("sign"), "ab12");
  // No outputs query, since the address was found in the status answer.
  EXPECT_EQ(fake.count(OUTPUTS), 0u);
  EXPECT_TRUE(std::filesystem::exists(result.result_path));
}

TEST_F(TaskPollingTest, ACancelRequestEndsTheLoopAtItsNextCheck) {
  // With 0 the cancel is set before polling, so no status query is made at all; with 2 it is set
  // while the second status query is being answered, and the loop stops before a third.
  for (std::size_t cancel_at : {0u, 2u}) {
    SCOPED_TRACE(cancel_at);
    // Ends on its own if the cancel goes unnoticed.
    TaskScript script;
    // Four RUNNING answers and a SUCCESS let the poll end normally if the cancel were ignored.
    script.steps = {{"RUNNING", 10.0}, {"RUNNING", 10.0}, {"RUNNING", 10.0}, {"RUNNING", 10.0}, {"SUCCESS"}};
    const auto id = submit(script);
    start_record();
    if (cancel_at == 0) jobs::request_process_cancel(states, ACCOUNT);
    fake.on_request([&](const RunningHubRequest& r) {
      // count(STATUS) inside the hook is compared with cancel_at to pick the query during which
      // the cancel is set.
      if (r.path == STATUS && fake.count(STATUS) == cancel_at) jobs::request_process_cancel(states, ACCOUNT);
    });

    EXPECT_THROW(follower->poll_rh_task(id, ACCOUNT), jobs::TaskCancelled);
    EXPECT_EQ(fake.count(STATUS), cancel_at);
    // The hook refers to loop locals by reference, so it is removed before they go away.
    fake.on_request(nullptr);
  }
}

// The cancel reached the service while the status query was on its way:
// the service then reports the task as cancelled (a failure status), and
// that is the user's cancel.
TEST_F(TaskPollingTest, ACancelledStatusAfterACancelRequestIsTheCancel) {
  for (bool requested : {true, false}) {
    SCOPED_TRACE(requested);
    TaskScript script;
    // The second answer is CANCELED. With a cancel requested during that query it becomes
    // TaskCancelled; without one it is an ordinary RunningHubError.
    script.steps = {{"RUNNING", 10.0}, {"CANCELED"}};
    const auto id = submit(script);
    start_record();
    fake.on_request([&](const RunningHubRequest& r) {
      if (requested && r.path == STATUS && fake.count(STATUS) == 2) jobs::request_process_cancel(states, ACCOUNT);
    });
    if (requested)
      EXPECT_THROW(follower->poll_rh_task(id, ACCOUNT), jobs::TaskCancelled);
    else
      EXPECT_THROW(follower->poll_rh_task(id, ACCOUNT), RunningHubError);
    fake.on_request(nullptr);
  }
}

// The loop writes only the record of its own running task: a missing record
// is not created, a final one (already handed to the page, or about to be)
// stays as it is, and a newer task's record is left alone.
TEST_F(TaskPollingTest, RecordsOfOtherTasksAndFinishedOnesAreLeftAlone) {
  struct Case {
    const char* name;
    std::optional<ProcessState> record;
  };
  ProcessState done;
  done.stage = "done";
  done.percent = 100;
  ProcessState newer;
  newer.stage = "processing";
  newer.percent = -1;
  newer.task_id = "1999999999999999999";
  // Three records that must not change: none at all, a final "done" one, and one belonging to a
  // newer task id.
  const std::vector<Case> cases = {{"no record", std::nullopt}, {"a final record", done}, {"a newer task's", newer}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskScript script;
    script.steps = {{"QUEUED"}, {"RUNNING"}, {"RUNNING", 50.0}, {"SUCCESS"}};
    const auto id = submit(script);
    // Clearing after submit so the record (or its absence) is exactly the case's own.
    states.clear();
    if (c.record) {
      auto r = *c.record;
      // The done record gets this task's id so only its final stage protects it; the newer record
      // keeps its own id.
      if (!r.task_id) r.task_id = id;
      states.set(ACCOUNT, r);
    }
    // Records are compared as whole JSON views before and after the poll.
    const auto before = view(states.copy_of(ACCOUNT));

    const auto result = follower->poll_rh_task(id, ACCOUNT);

    EXPECT_TRUE(std::filesystem::exists(result.result_path));
    EXPECT_EQ(view(states.copy_of(ACCOUNT)), before);
    // Nothing to show the counts in: the queue is not asked.
    EXPECT_EQ(fake.count(QUEUE), 0u);
  }
}

TEST_F(TaskPollingTest, SubmissionsAreRepeatedOnlyWhenTheServiceTookNothing) {
  // Code 421 (queue full) is retried, while 803 is a refusal that ends at once.
  const std::string full = R"({"code":421,"msg":"TASK_QUEUE_MAXED","data":null})";
  const std::string refused = R"({"code":803,"msg":"APIKEY_INVALID_NODE_INFO","data":null})";
  // The suffix added to errors from a submission that reached the service and may have started a
  // task.
  const std::string may_have_started(RH_SUBMISSION_MAY_HAVE_STARTED);
  struct Case {
    const char* name;
    std::function<void()> script;  // before the service answers normally
    std::size_t attempts;
    std::string error;  // the whole of it; empty: submitted
    std::chrono::milliseconds least_wait;
  };
  // Waits at 1/1000: 2, 3, 4, 5 ms for a full queue.
  const std::vector<Case> cases = {
      {"full twice", [&] { fake.queue_reply(CREATE, 200, full), fake.queue_reply(CREATE, 200, full); }, 3, "", 5ms},
      {"full five times",
       [&] {
         for (int i = 0; i < 5; ++i) fake.queue_reply(CREATE, 200, full);
       },
       5, "任务提交失败: TASK_QUEUE_MAXED", 14ms},
      // The service said no: it made nothing, and would say no again.
      {"refused", [&] { fake.queue_reply(CREATE, 200, refused); }, 1, "任务提交失败: APIKEY_INVALID_NODE_INFO", 0ms},
      {"full, then refused", [&] { fake.queue_reply(CREATE, 200, full), fake.queue_reply(CREATE, 200, refused); }, 2,
       "任务提交失败: APIKEY_INVALID_NODE_INFO", 2ms},
      // It arrived and may have started a paid task: never sent again, and
      // the user is told to look.
      {"an error status", [&] { fake.fail_next(CREATE, 1); }, 1, "RunningHub 请求失败: HTTP 500" + may_have_started,
       0ms},
      {"no answer in time", [&] { fake.push(CREATE, fakes::FakeAction::after(3s)); }, 1,
       "RunningHub 请求失败: no data received for 1000 ms" + may_have_started, 0ms},
      {"an answer that is no JSON", [&] { fake.queue_reply(CREATE, 200, "<html>busy</html>", "text/html"); }, 1, "",
       0ms},
  };
  // A call limit of 1 s, which the delayed answer outlasts.
  const auto timings = fast_timings(1s);
  // A separate api and follower are needed so the 1 s call limit applies to the submissions.
  RunningHubApi limited(
      fake.url(), [](const std::string& a) { return a == ACCOUNT ? KEY : std::string(); }, LUMIDREL_RESOURCE_DIR,
      timings);
  RhTaskFollower follow(limited, states, items, uploads(), fake.url(), timings);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_scripts();
    fake.clear_requests();
    // Replies are installed before the call; once they are used up the fake answers normally and
    // creates a task.
    c.script();

    const auto start = std::chrono::steady_clock::now();
    std::string error;
    ordered_json task;
    try {
      // The call's arguments are fixed across cases; only the fake's replies differ.
      task = follow.retry_submit_rh_task("api/a.png", "2072371787832324098", ACCOUNT, "hd_backup", nullptr);
    } catch (const RunningHubError& e) {
      error = e.what();
    }
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(fake.count(CREATE), c.attempts);
    EXPECT_GE(took, c.least_wait);
    // The non-JSON case's error text includes parsed detail, so only its start and the
    // may-have-started suffix are checked.
    if (std::string(c.name) == "an answer that is no JSON") {
      EXPECT_THAT(error, StartsWith("Invalid JSON from RunningHub: "));
      EXPECT_THAT(error, ::testing::EndsWith(may_have_started));
    } else if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_EQ(error, "");
      // A successful submission returns the id of the task the fake created last.
      EXPECT_EQ(task["taskId"], fake.tasks().back().id);
    }
  }
}

TEST_F(TaskPollingTest, ASubmissionThatNeverLeftIsSentOnceMore) {
  auto timings = fast_timings();
  // The transport's own tries end at once; the second round waits long
  // enough for the fake to be back whatever the machine's load.
  timings.rh_retry_pause_step = timings.rh_retry_pause_max = 0ms;
  // The 2 s pause is far longer than the 100 ms the fake stays down.
  timings.rh_submit_retry_pause = 2s;
  RunningHubApi quick(
      fake.url(), [](const std::string& a) { return a == ACCOUNT ? KEY : std::string(); }, LUMIDREL_RESOURCE_DIR,
      timings);
  RhTaskFollower follow(quick, states, items, uploads(), fake.url(), timings);
  // While down, the fake takes no connections, so the first attempt never arrives and is sent
  // again.
  fake.set_down(true);
  std::thread back([&] {
    std::this_thread::sleep_for(100ms);
    fake.set_down(false);
  });
  ordered_json task;
  EXPECT_NO_THROW(task =
                      follow.retry_submit_rh_task("api/a.png", "2072371787832324098", ACCOUNT, "hd_backup", nullptr));
  back.join();
  // Only the attempt made after the fake was back reached CREATE, so the count is 1.
  EXPECT_EQ(fake.count(CREATE), 1u);
  ASSERT_FALSE(fake.tasks().empty());
  EXPECT_EQ(task["taskId"], fake.tasks().back().id);
}

}  // namespace
}  // namespace lumidrel::cloud
