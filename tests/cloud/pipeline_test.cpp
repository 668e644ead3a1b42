// The cloud pipeline and the batch worker against the fake RunningHub on
// 127.0.0.1: what the account's record shows once a task is submitted, when a
// cancel reaches the service, which flag stops a running task, and how the
// worker runs, ends and skips queued items.
#include "cloud/pipeline.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "cloud/batch_worker.hpp"
#include "cloud/local_upscaler.hpp"
#include "core/files.hpp"
#include "fakes/fake_runninghub.hpp"
#include "imaging/image_fixtures.hpp"
#include "jobs/batch.hpp"
#include "jobs/process_state.hpp"
#include "support/eventually.hpp"
#include "support/fast_timings.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::cloud {
namespace {

using namespace std::chrono_literals;
using fakes::FakeRunningHub;
using fakes::RunningHubRequest;
using fakes::TaskScript;
using jobs::ProcessState;
using lumidrel::testing::eventually;
using lumidrel::testing::fast_timings;
using nlohmann::json;

// Account names the api's key lookup maps to their keys; any other account gets an empty string.
const std::string ALICE = "alice";
const std::string BOB = "bob";
const std::string ALICE_KEY = "rh-alice-5c1e8a7d3f9b2e604a1d";
const std::string BOB_KEY = "rh-bob-0f9e8d7c6b5a4f3e2d1c";
// Service paths the tests watch with on_request, count with fake.count, or give a scripted reply
// with fake.set_reply.
constexpr const char* CREATE = "/task/openapi/create";
constexpr const char* CANCEL = "/task/openapi/cancel";
constexpr const char* STATUS = "/task/openapi/status";
// "ultra_upscale" (not read from the table here: its order of construction
// against this file's is unknown).
const std::string WORKFLOW = "2100985829605859329";
// Workflow parameters passed to every direct cloud run here and set on queued ultra_upscale items
// by enqueue.
const json PARAMS = {{"output_long_side", 4096}};

// Builds the chain api, then follower, then pipeline in SetUp, in that order, because each takes
// the one before it by reference and all need fake.url(), which is known only once the fake has
// started.
class PipelineTest : public imaging::fixtures::ImagingTest {
 protected:
  void SetUp() override {
    // The fake must be listening before url() is read below, and an ASSERT failing here ends SetUp
    // before anything is built on it.
    ASSERT_TRUE(fake.start());
    fake.add_key(ALICE_KEY, 100);
    fake.add_key(BOB_KEY, 100);
    // The folder must exist before stored() writes into it and before the follower is handed it.
    std::filesystem::create_directories(uploads());
    db.init_db();
    api.emplace(
        fake.url(), [](const std::string& a) { return a == ALICE ? ALICE_KEY
                                                      : a == BOB ? BOB_KEY
                                                                 : std::string(); },
        LUMIDREL_RESOURCE_DIR, fast_timings());
    follower.emplace(*api, states, items, uploads(), fake.url(), fast_timings());
    // The pipeline calls this when it opens a realtime feed for a task. It records the feed and
    // installs a progress handle for the account, so a test can check afterwards that the pipeline
    // removed the handle again.
    pipeline.emplace(*api, *follower, states, items, handles,
                     [this](const std::string& account, const std::string& task_id, const std::string& url) {
                       std::lock_guard lk(mu);
                       feeds.push_back({account, task_id, url});
                       jobs::install_progress_handle(handles, account,
                                                     std::make_shared<jobs::RealtimeProgressHandle>(task_id));
                     });
  }

  std::filesystem::path uploads() const { return dir.path() / "uploads"; }

  // A stored upload, as the upload route leaves it.
  std::string stored(const std::string& name) {
    if (std::filesystem::exists(uploads() / name)) return name;
    core::write_new_file(uploads() / name,
                         imaging::fixtures::encode(imaging::fixtures::solid(8, 6, {10, 20, 30}), ".png"));
    return name;
  }

  // Replaces the account's record with a fresh "submitting" one and returns what states.get gives
  // back for it, so a caller can set a field on it, as the first test does with task_id.
  ProcessState& record_of(const std::string& account) {
    ProcessState s;
    s.stage = "submitting";
    s.started_at = core::now_epoch();
    states.set(account, s);
    return *states.get(account);
  }

  // Copies the account's record as each request of the path arrives.
  void watch(const std::string& path, const std::string& account = ALICE) {
    fake.on_request([this, path, account](const RunningHubRequest& r) {
      if (r.path != path) return;
      std::lock_guard lk(mu);
      seen.push_back(states.copy_of(account));
    });
  }

  struct Feed {
    std::string account, task_id, url;
  };

  // Declared first so it is built before db opens a file under it and destroyed after every member
  // that uses the folder.
  lumidrel::testing::TempDir dir;
  storage::Database db{dir.path() / "data.db"};
  jobs::ProcessStates states;
  jobs::BatchItems items;
  jobs::ProgressHandles handles;
  FakeRunningHub fake;
  // Optionals because they can only be constructed in SetUp, after the fake has a URL; being
  // declared after fake, they are destroyed before it.
  std::optional<RunningHubApi> api;
  std::optional<RhTaskFollower> follower;
  std::optional<CloudPipeline> pipeline;
  std::mutex mu;
  std::vector<Feed> feeds;
  // copy_of yields an optional, so a snapshot taken while the account has no record is kept as
  // nullopt.
  std::vector<std::optional<ProcessState>> seen;
};

TEST_F(PipelineTest, AfterSubmissionTheRecordShowsTheFeedOrTheQueueUntilTheResultIsDownloaded) {
  struct Case {
    const char* name;
    json submit_extra;
    const char* stage;
    double percent;
    const char* source;
    std::optional<std::string> notice;
  };
  const std::string feed = "wss://feed.runninghub.cn/ws?t=1";
  // With a feed address in the create reply, the first snapshot is expected as processing at -1
  // with source "indeterminate". Without one, it is queued at 0 with source "queue" and the
  // no-realtime notice.
  const Case cases[] = {
      {"with a feed", {{"netWssUrl", feed}}, "processing", -1, "indeterminate", std::nullopt},
      {"without", json::object(), "queued", 0, "queue", std::string(RH_NO_REALTIME_NOTICE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskScript script;
    // One RUNNING step before SUCCESS makes the pipeline send at least one status query, so
    // watch(STATUS) gets its snapshot.
    script.steps = {{"RUNNING", 50.0}, {"SUCCESS"}};
    script.submit_extra = c.submit_extra;
    script.consume_coins = "3.5";
    fake.queue_task(script);
    // Leaves an older task id on the record so the check below shows that submitting the new task
    // replaced it.
    record_of(ALICE).task_id = "an earlier task";
    seen.clear();
    feeds.clear();
    watch(STATUS);

    const auto result =
        pipeline->runninghub_upscale(uploads() / stored("a.png"), WORKFLOW, ALICE, "ultra_upscale", PARAMS, "default");

    // The fake's newest task is the one this run just created.
    const auto task_id = fake.tasks().back().id;
    ASSERT_GE(seen.size(), 1u);
    const auto& first = *seen.front();  // before the first status query
    EXPECT_EQ(first.stage, c.stage);
    EXPECT_EQ(first.percent, c.percent);
    EXPECT_EQ(first.progress_source, c.source);
    EXPECT_EQ(first.task_id, task_id);  // the new task took the record over
    EXPECT_EQ(first.queue_ahead, 0);
    EXPECT_EQ(first.progress_notice, c.notice);
    EXPECT_TRUE(first.cloud_started_at);
    // The feed address is held on the record only in the feed case, and converting the record to
    // JSON drops it.
    EXPECT_EQ(first.net_wss_url.has_value(), c.stage == std::string("processing"));
    EXPECT_FALSE(json(first).contains("net_wss_url"));  // never sent to the page

    EXPECT_TRUE(std::filesystem::exists(result.result_path));
    EXPECT_EQ(result.metrics.consume_coins, 3.5);
    // The feed was started for this task, and is stopped at the end.
    if (c.stage == std::string("processing")) {
      ASSERT_EQ(feeds.size(), 1u);
      EXPECT_EQ(feeds[0].task_id, task_id);
      EXPECT_EQ(feeds[0].url, feed);
    } else {
      EXPECT_TRUE(feeds.empty());
    }
    // The pipeline removes the handle installed by the feed callback once the run ends.
    EXPECT_FALSE(handles.contains(ALICE));
    // Clears the hook so the next case's watch starts with an empty seen list and no stale
    // captures.
    fake.on_request(nullptr);
  }
}

TEST_F(PipelineTest, ACancelAskedForDuringTheSubmissionCancelsTheTaskAtTheService) {
  struct Case {
    const char* name;
    bool through_record;  // else through the task's own flag
    bool cancel_fails;
  };
  // Three cases: the cancel is set on the account's record, or on the task's own flag, and in the
  // third the service refuses the cancel.
  const Case cases[] = {{"record", true, false}, {"own flag", false, false}, {"remote cancel fails", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record_of(ALICE);
    fake.clear_requests();
    bool own_flag = false;
    // The hook fires while the create request is being handled, so the cancel is already pending
    // when the pipeline learns the task id.
    fake.on_request([&](const RunningHubRequest& r) {
      if (r.path != CREATE) return;
      if (c.through_record)
        jobs::request_process_cancel(states, ALICE);
      else
        own_flag = true;
    });
    // An HTTP 200 whose body carries code 500. The pipeline is expected to raise RunningHubError
    // with the service's message instead of TaskCancelled.
    if (c.cancel_fails) fake.set_reply(CANCEL, 200, R"({"code":500,"msg":"cannot cancel now","data":null})");

    const auto run = [&] {
      pipeline->runninghub_upscale(uploads() / stored("a.png"), WORKFLOW, ALICE, "ultra_upscale", PARAMS, "default",
                                   [&] { return own_flag; });
    };
    if (c.cancel_fails) {
      // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the
      // exception's type.
      EXPECT_THROW(
          {
            try {
              run();
            } catch (const RunningHubError& e) {
              EXPECT_NE(std::string(e.what()).find("cannot cancel now"), std::string::npos) << e.what();
              throw;
            }
          },
          RunningHubError);
    } else {
      EXPECT_THROW(run(), jobs::TaskCancelled);
      EXPECT_TRUE(fake.tasks().back().canceled);
    }
    // Exactly one cancel request reaches the service in every case, including the one where it
    // fails.
    EXPECT_EQ(fake.count(CANCEL), 1u);
    EXPECT_EQ(fake.count(STATUS), 0u);  // never followed
    fake.on_request(nullptr);
    // Drops any scripts the fake still holds so they cannot feed the next case.
    fake.clear_scripts();
  }
}

// The account's record is shared by the account's tasks: when another task
// has taken it over, the task's own flag still stops it.
TEST_F(PipelineTest, TheTasksOwnFlagStopsItWhenTheRecordIsNoLongerItsOwn) {
  TaskScript script;
  script.steps = {{"RUNNING", 10.0}};  // runs until stopped
  fake.queue_task(script);
  record_of(ALICE);
  bool own_flag = false;
  fake.on_request([&](const RunningHubRequest& r) {
    // Acts on the second status query only. It hands the record to another task and raises the
    // task's own flag, so a cancel on the record can no longer reach this run.
    if (r.path != STATUS || fake.count(STATUS) != 2) return;
    ProcessState other;
    other.stage = "processing";
    other.task_id = "another task";
    states.set(ALICE, other);
    own_flag = true;
  });

  EXPECT_THROW(pipeline->runninghub_upscale(uploads() / stored("a.png"), WORKFLOW, ALICE, "ultra_upscale", PARAMS,
                                            "default", [&] { return own_flag; }),
               jobs::TaskCancelled);
  // The run stops right after the second query, on its own flag alone.
  EXPECT_EQ(fake.count(STATUS), 2u);
  EXPECT_EQ(states.copy_of(ALICE)->task_id, "another task");
  // The other task's record is left as it was, with no cancel set on it.
  EXPECT_FALSE(states.copy_of(ALICE)->cancel_requested);
}

TEST_F(PipelineTest, AToolWithoutAWorkflowIsRefused) {
  EXPECT_EQ(workflow_id_for_tool("hd_backup"), config::RH_WORKFLOW_MAP.at("hd_backup"));
  // Both a tool the table has no workflow for and an unknown name raise AppError.
  for (const char* tool : {"rh_ai_image", "cartoon_upscale", "nope"})
    EXPECT_THROW(workflow_id_for_tool(tool), core::AppError) << tool;
}

// ---- the batch worker ----------------------------------------------------------

class BatchWorkerTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    // An ASSERT failing in the base SetUp only returns from that function, so this stops building
    // on a fixture whose fake never started.
    if (HasFatalFailure()) return;
    paths.base_dir = paths.resource_dir = dir.path();
    paths.upload_dir = uploads();
    local.emplace(paths, fast_timings(), cartoon_jobs, items, storage::ProcessHistory(db),
                  storage::AuditLog(dir.path(), db));
    // Built but not started: each test enqueues its items first and calls start itself.
    worker.emplace(deps(fast_timings()));
  }

  // Takes the timings as a parameter so a test can build a worker with a long queue wait; local
  // items are routed to the fixture's LocalUpscaler.
  BatchWorkerDeps deps(const config::Timings& timings) {
    return BatchWorkerDeps{queue,
                           items,
                           states,
                           handles,
                           *pipeline,
                           [this](const std::filesystem::path& source, const std::filesystem::path& output, int scale,
                                  const std::string& key, const std::string& account) {
                             local->batch_cartoon_upscale(source, output, scale, key, account);
                           },
                           storage::ProcessHistory(db),
                           uploads(),
                           timings};
  }

  // The upscaler folder with the stand-in program of the upscaler's tests,
  // doing what `mode` says (see fake_upscayl_bin.sh).
  std::filesystem::path stand_in(const std::string& mode) {
    const auto folder = dir.path() / "local_upscaler";
    std::filesystem::create_directories(folder / "models");
    for (const char* model : {"digital-art-4x.bin", "digital-art-4x.param"})
      if (!std::filesystem::exists(folder / "models" / model)) core::write_new_file(folder / "models" / model, "m");
    std::filesystem::copy_file(LUMIDREL_FAKE_UPSCAYL, folder / "upscayl-bin",
                               std::filesystem::copy_options::overwrite_existing);
    core::write_file_atomic(folder / "mode", mode + "\n");
    return folder;
  }
  // Without ESRCH from kill(pid, 0), the pid still exists, possibly as a zombie. The state letter
  // follows the last ')' and a space in /proc/<pid>/stat; using rfind copes with a ')' inside the
  // program name. For example, "123 (upscayl-bin) Z 1 ..." reports gone.
  static bool process_gone(int pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A zombie waiting for its parent is gone as far as work goes.
    auto stat = core::try_read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    auto close = stat->rfind(')');
    return close != std::string::npos && stat->compare(close + 2, 1, "Z") == 0;
  }

  config::Paths paths;
  jobs::CartoonJobs cartoon_jobs;
  std::optional<LocalUpscaler> local;
  // Stops and destroys the worker before any member or base-class member it references is torn
  // down.
  void TearDown() override { worker.reset(); }

  // Only ultra_upscale items get PARAMS. The name is stored with a prefix as original_name, which
  // the history checks look for, and the batch defaults to b1.
  void enqueue(const std::string& account, const std::string& name, const std::string& tool = "ultra_upscale",
               const std::string& batch_id = "b1") {
    jobs::BatchQueueItem q;
    q.account = account;
    q.filename = name;
    q.tool = tool;
    if (tool == "ultra_upscale") q.workflow_params = PARAMS;
    q.batch_id = batch_id;
    q.original_name = "原图-" + name;
    jobs::enqueue_batch_item(items, queue, q, core::now_epoch());
  }
  // nullopt when the item is unknown or carries no status.
  std::optional<std::string> status(const std::string& name) {
    auto r = items.copy_of(name);
    return r ? r->status : std::nullopt;
  }
  // True for an empty list; an unknown item counts as not ended.
  bool all_ended(const std::vector<std::string>& names) {
    for (const auto& n : names)
      if (!jobs::is_final_batch_status(status(n))) return false;
    return true;
  }

  jobs::ProcessQueue queue;
  std::optional<BatchWorker> worker;
};

TEST_F(BatchWorkerTest, ItemsRunOneAtATimeInQueueOrderAcrossAccounts) {
  // Each upload names its file: the order of uploads is the order of runs.
  std::vector<std::string> order;
  // Each cloud run uploads its source file, so the order of upload requests is the order in which
  // items ran.
  fake.on_request([&](const RunningHubRequest& r) {
    std::lock_guard lk(mu);
    if (r.path == "/openapi/v2/media/upload/binary") order.push_back(r.file_name);
  });
  for (const auto& [who, name] :
       std::vector<std::pair<std::string, std::string>>{{ALICE, "a1.png"}, {BOB, "b1.png"}, {ALICE, "a2.png"}}) {
    TaskScript script;
    script.consume_coins = "1.5";
    // One script per item. The coin count is given to the fake as a string and is expected back on
    // the item as the number 1.5.
    fake.queue_task(script);
    enqueue(who, stored(name));
  }
  worker->start();
  // The worker writes the history row after the item's ending, and removes
  // its record of the account last.
  ASSERT_TRUE(eventually(
      [&] {
        return all_ended({"a1.png", "b1.png", "a2.png"}) && !states.contains(ALICE) && !states.contains(BOB);
      },
      20s));
  fake.on_request(nullptr);

  EXPECT_EQ(order, (std::vector<std::string>{"a1.png", "b1.png", "a2.png"}));
  for (const char* name : {"a1.png", "b1.png", "a2.png"}) {
    SCOPED_TRACE(name);
    const json item = *items.copy_of(name);
    EXPECT_EQ(item["status"], "done");
    EXPECT_EQ(item["message"], "处理完成");
    EXPECT_EQ(item["progress"], 100);
    EXPECT_EQ(item["consume_coins"], 1.5);
    EXPECT_TRUE(std::filesystem::exists(uploads() / item["result_path"].get<std::string>()));
    // The URL is the result file's name under /uploads/.
    EXPECT_EQ(item["result_url"], "/uploads/" + item["result_path"].get<std::string>());
  }
  auto rows = storage::ProcessHistory(db).list_for_account(ALICE, -1);
  // Alice had two items, so two history rows.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["original_name"].get<std::string>().rfind("原图-", 0), 0u);
  EXPECT_EQ(rows[0]["tool"], "ultra_upscale");
  EXPECT_EQ(rows[0]["scale"], 2);  // the tool table has no factor for it
}

TEST_F(BatchWorkerTest, FailuresEndTheirItemAndTheWorkerGoesOn) {
  // Four ways for an item to end: a tool without a workflow, a file never stored, a task the
  // service fails, and Bob's ordinary run, which still completes after the three failures.
  enqueue(ALICE, stored("ai.png"), "rh_ai_image");  // no workflow to run
  enqueue(ALICE, "gone.png");                       // no file
  TaskScript failing;
  failing.steps = {{"FAILED"}};
  failing.failure_message = "显存不足";
  fake.queue_task(failing);
  enqueue(ALICE, stored("f.png"));
  enqueue(BOB, stored("ok.png"));
  worker->start();
  ASSERT_TRUE(eventually([&] { return all_ended({"ai.png", "gone.png", "f.png", "ok.png"}); }, 20s));

  for (const char* name : {"ai.png", "gone.png", "f.png"}) {
    SCOPED_TRACE(name);
    auto item = *items.copy_of(name);
    EXPECT_EQ(item.status, "failed");
    EXPECT_EQ(item.message, "处理失败");
    EXPECT_TRUE(item.finished_at);
    EXPECT_FALSE(item.error.value_or("").empty());
  }
  // The failure message the fake scripted is carried into the item's error.
  EXPECT_EQ(items.copy_of("f.png")->error, "任务失败: 显存不足");
  EXPECT_EQ(status("ok.png"), "done");
  // The worker removes its record of the account even after failed items.
  EXPECT_FALSE(states.contains(ALICE));
}

TEST_F(BatchWorkerTest, CancelledItemsEndCanceledAndTheQueueGoesOn) {
  // The first item runs until it is cancelled; meanwhile its account's
  // record is taken over by another task, so only the item's own flag is left.
  TaskScript endless;
  endless.steps = {{"RUNNING", 10.0}};
  fake.queue_task(endless);
  enqueue(ALICE, stored("run.png"));
  enqueue(ALICE, stored("queued.png"));
  enqueue(BOB, stored("next.png"));
  // An item still in the queue is cancelled at once, with outcome Canceled instead of Canceling.
  EXPECT_EQ(jobs::request_batch_cancel(states, items, ALICE, "queued.png").outcome, jobs::BatchCancelOutcome::Canceled);

  worker->start();
  // Two status queries mean run.png is running at the service before its record is replaced.
  ASSERT_TRUE(eventually([&] { return fake.count(STATUS) >= 2; }, 20s));
  ProcessState other;
  other.stage = "processing";
  other.task_id = "an AI generation";
  states.set(ALICE, other);
  auto cancel = jobs::request_batch_cancel(states, items, ALICE, "run.png");
  EXPECT_EQ(cancel.outcome, jobs::BatchCancelOutcome::Canceling);
  // The account's record is not the item's any more; the item knows its task.
  EXPECT_EQ(cancel.task_id, fake.tasks().front().id);

  ASSERT_TRUE(eventually([&] { return all_ended({"run.png", "queued.png", "next.png"}); }, 20s));
  EXPECT_EQ(status("run.png"), "canceled");
  EXPECT_EQ(items.copy_of("run.png")->message, "已取消");
  EXPECT_EQ(status("queued.png"), "canceled");
  EXPECT_FALSE(items.copy_of("queued.png")->started_at);  // never started
  EXPECT_EQ(status("next.png"), "done");
  // The other task's record stays; only the worker's own is removed.
  EXPECT_EQ(states.copy_of(ALICE)->task_id, "an AI generation");
  // Only run.png and next.png were submitted; the item cancelled in the queue never reached the
  // service.
  EXPECT_EQ(fake.tasks().size(), 2u);
}

TEST_F(BatchWorkerTest, ACloudItemWaitsForTheSingleTaskOfItsAccount) {
  ProcessState single;
  single.stage = "processing";
  single.task_id = "single task";
  // A record already in the processing stage under another task id makes Alice's cloud item wait
  // instead of starting.
  states.set(ALICE, single);
  fake.queue_task(TaskScript{});
  enqueue(ALICE, stored("waits.png"));
  worker->start();
  ASSERT_TRUE(eventually([&] { return items.copy_of("waits.png")->message.value_or("").find("等待") == 0; }, 20s));
  // The single task keeps its record and nothing was sent for the item.
  EXPECT_EQ(states.copy_of(ALICE)->task_id, "single task");
  EXPECT_EQ(status("waits.png"), "queued");
  EXPECT_EQ(fake.tasks().size(), 0u);

  // Once the record's stage is "done", the worker takes the account over, runs the item and
  // removes its record afterwards.
  single.stage = "done";
  states.set(ALICE, single);
  ASSERT_TRUE(eventually([&] { return all_ended({"waits.png"}) && !states.contains(ALICE); }, 20s));
  EXPECT_EQ(status("waits.png"), "done");
}

TEST_F(BatchWorkerTest, WhileOneAccountWaitsOtherAccountsRunAndItsOwnItemsKeepTheirOrder) {
  ProcessState single;
  single.stage = "processing";
  single.task_id = "alice's long single task";
  states.set(ALICE, single);
  std::vector<std::string> uploads_in_order;
  fake.on_request([&](const RunningHubRequest& r) {
    std::lock_guard lk(mu);
    if (r.path == "/openapi/v2/media/upload/binary") uploads_in_order.push_back(r.file_name);
  });
  const auto folder = stand_in("copy");
  enqueue(ALICE, stored("a1.png"));
  enqueue(ALICE, stored("a2.png"));
  enqueue(BOB, stored("b1.png"));
  enqueue(BOB, stored("b2.png"), "cartoon_upscale");  // a local item, too
  worker->start();

  // Bob's items, cloud and local, run while alice's single task goes on.
  ASSERT_TRUE(eventually([&] { return all_ended({"b1.png", "b2.png"}); }, 20s));
  EXPECT_EQ(status("b1.png"), "done");
  EXPECT_EQ(status("b2.png"), "done");
  EXPECT_EQ(status("a1.png"), "queued");
  EXPECT_EQ(status("a2.png"), "queued");
  EXPECT_EQ(items.copy_of("a1.png")->message, "等待本账号正在进行的云端任务完成...");
  EXPECT_EQ(states.copy_of(ALICE)->task_id, "alice's long single task");

  // Once it ends, alice's items run in her order.
  single.stage = "done";
  states.set(ALICE, single);
  ASSERT_TRUE(eventually([&] { return all_ended({"a1.png", "a2.png"}) && !states.contains(ALICE); }, 20s));
  EXPECT_EQ(status("a1.png"), "done");
  EXPECT_EQ(status("a2.png"), "done");
  fake.on_request(nullptr);
  std::lock_guard lk(mu);
  // b2.png ran locally and made no upload, so only the cloud items appear, with Bob's first.
  EXPECT_EQ(uploads_in_order, (std::vector<std::string>{"b1.png", "a1.png", "a2.png"}));
}

TEST_F(BatchWorkerTest, AnItemCancelledWhileWaitingForItsAccountNeverStarts) {
  ProcessState single;
  single.stage = "processing";
  single.task_id = "single task";
  states.set(ALICE, single);
  enqueue(ALICE, stored("waits.png"));
  worker->start();
  ASSERT_TRUE(eventually([&] { return items.copy_of("waits.png")->message.value_or("").find("等待") == 0; }, 20s));
  // Cancelled while still waiting, so it ends without ever starting and without touching the
  // single task's record.
  jobs::request_batch_cancel(states, items, ALICE, "waits.png");
  ASSERT_TRUE(eventually([&] { return all_ended({"waits.png"}); }, 20s));
  EXPECT_EQ(status("waits.png"), "canceled");
  EXPECT_FALSE(items.copy_of("waits.png")->started_at);
  EXPECT_EQ(states.copy_of(ALICE)->task_id, "single task");
  EXPECT_EQ(fake.tasks().size(), 0u);
}

TEST_F(BatchWorkerTest, LocalItemsRunTheUpscalerAndACancelKillsIt) {
  const auto folder = stand_in("copy");
  jobs::BatchQueueItem q;
  q.account = ALICE;
  q.filename = stored("l1.png");
  q.tool = "cartoon_upscale";
  q.scale = 2;
  q.batch_id = "b1";
  jobs::enqueue_batch_item(items, queue, q, core::now_epoch());
  worker->start();
  ASSERT_TRUE(eventually(
      [&] { return all_ended({"l1.png"}) && storage::ProcessHistory(db).list_for_account(ALICE, -1).size() == 1; },
      20s));
  const json done = *items.copy_of("l1.png");
  EXPECT_EQ(done["status"], "done");
  EXPECT_TRUE(done["consume_coins"].is_null());  // a local run has no metrics
  EXPECT_TRUE(done["cloud_elapsed_seconds"].is_null());
  EXPECT_TRUE(std::filesystem::exists(uploads() / done["result_path"].get<std::string>()));
  // One argument a line: a temporary folder named "...-j..." is no flag.
  EXPECT_EQ(core::read_file(folder / "args").find("\n-j\n"), std::string::npos) << "batch runs pass no -j";
  EXPECT_EQ(storage::ProcessHistory(db).list_for_account(ALICE, -1)[0]["scale"], 2);
  EXPECT_FALSE(states.contains(ALICE)) << "a local item makes no process state record";

  // A running item: the cancel kills the program within a moment.
  stand_in("hang");
  std::filesystem::remove(folder / "pid");
  q.filename = stored("l2.png");
  jobs::enqueue_batch_item(items, queue, q, core::now_epoch());
  ASSERT_TRUE(eventually(
      [&] { return std::filesystem::exists(folder / "pid") && items.copy_of("l2.png")->progress == 12; }, 20s));
  const int pid = std::stoi(core::read_file(folder / "pid"));
  const auto asked = std::chrono::steady_clock::now();
  auto cancel = jobs::request_batch_cancel(states, items, ALICE, "l2.png");
  EXPECT_EQ(cancel.outcome, jobs::BatchCancelOutcome::Canceling);
  ASSERT_TRUE(eventually([&] { return process_gone(pid); }, 5s));
  // The kill must land within a second of the cancel being asked for.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  ASSERT_TRUE(eventually([&] { return status("l2.png") == "canceled"; }, 5s));

  // And so does stopping the worker.
  std::filesystem::remove(folder / "pid");
  q.filename = stored("l3.png");
  jobs::enqueue_batch_item(items, queue, q, core::now_epoch());
  ASSERT_TRUE(eventually(
      [&] { return std::filesystem::exists(folder / "pid") && items.copy_of("l3.png")->progress == 12; }, 20s));
  const int third = std::stoi(core::read_file(folder / "pid"));
  // Stopping the worker with a local item in hand also kills the program, and that item ends
  // canceled.
  worker->request_stop();
  EXPECT_TRUE(worker->wait_stopped(5s));
  EXPECT_TRUE(eventually([&] { return process_gone(third); }, 5s));
  EXPECT_EQ(status("l3.png"), "canceled");
}

TEST_F(BatchWorkerTest, StoppingEndsTheWaitAndCallsOffTheItemInHand) {
  auto slow = fast_timings();
  // A 60 s queue wait, so returning within a second below shows that the stop interrupts the wait.
  slow.batch_queue_wait = 60s;
  worker.emplace(deps(slow));
  worker->start();
  // Gives the worker thread time to enter its wait on the empty queue.
  std::this_thread::sleep_for(20ms);  // into its wait for the queue
  const auto asked = std::chrono::steady_clock::now();
  worker->request_stop();
  EXPECT_TRUE(worker->wait_stopped(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

  TaskScript endless;
  endless.steps = {{"RUNNING", 10.0}};
  fake.queue_task(endless);
  // Replacing the stopped worker destroys it; the new one uses the fast timings.
  worker.emplace(deps(fast_timings()));
  enqueue(ALICE, stored("run.png"));
  worker->start();
  // One status query means the task is running at the service when the stop is asked for.
  ASSERT_TRUE(eventually([&] { return fake.count(STATUS) >= 1; }, 20s));
  worker->request_stop();
  EXPECT_TRUE(worker->wait_stopped(5s));
  EXPECT_EQ(status("run.png"), "canceled");
}

}  // namespace
}  // namespace lumidrel::cloud
