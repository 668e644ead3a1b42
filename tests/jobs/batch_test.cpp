/*
 * Checks the life of a batch item kept in BatchItems. enqueue_batch_item writes the queued record
 * and hands the item to the ProcessQueue. begin_batch_item moves the item to processing unless a
 * cancel came first, and the finish_batch_item_* calls write its ending. request_batch_cancel
 * decides by the item's owner and status, and it reaches into ProcessStates only when that
 * account's task record runs the same file. summarize_batch_results turns a map of items into
 * counts, summed coins and a whole-second elapsed time.
 */
#include "jobs/batch.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "jobs/process_state.hpp"

namespace lumidrel::jobs {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Fixed clock value passed wherever a call takes the time, so stored timestamps can be compared
// exactly as offsets from it.
constexpr double kQueuedAt = 5000.0;

// Builds the queue entry the tests enqueue. Its tool, batch id, original name and size show up
// again in the stored record, and its workflow parameters reach the queue unchanged.
BatchQueueItem queue_item(const std::string& account, const std::string& filename) {
  BatchQueueItem q;
  q.account = account;
  q.filename = filename;
  q.tool = "ultra_upscale";
  q.workflow_params = json{{"output_long_side", 4096}};
  q.batch_id = "b1";
  q.original_name = "猫.png";
  q.original_size = 2048;
  return q;
}

TEST(Batch, QueuedRecordIsStoredBeforeTheItemIsQueued) {
  BatchItems results;
  ProcessQueue queue;
  results.set("abc.png", BatchItem{});  // an earlier batch's record of the same file
  results.modify("abc.png", [](BatchItem& r) { r.status = "done"; });
  enqueue_batch_item(results, queue, queue_item("alice", "abc.png"), kQueuedAt);

  // The whole object is compared, so the earlier record's done status must be gone and no extra
  // field may be left over; original_url is built from the filename as /uploads/abc.png.
  EXPECT_EQ(json(*results.copy_of("abc.png")), (json{{"account", "alice"},
                                                     {"batch_id", "b1"},
                                                     {"status", "queued"},
                                                     {"stage", "queued"},
                                                     {"message", "等待处理"},
                                                     {"progress", 0},
                                                     {"tool", "ultra_upscale"},
                                                     {"created_at", kQueuedAt},
                                                     {"original_name", "猫.png"},
                                                     {"original_size", 2048},
                                                     {"original_url", "/uploads/abc.png"}}));
  // The record is checked first; taking from the queue with a 1 ms wait then shows the item was
  // also queued, with its parameters intact.
  auto taken = queue.take(1ms);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->filename, "abc.png");
  EXPECT_EQ(taken->workflow_params, (json{{"output_long_side", 4096}}));
}

TEST(Batch, CancelOutcomeFollowsTheItemsState) {
  struct Case {
    const char* name;
    std::optional<std::string> owner;
    std::optional<std::string> status;
    BatchCancelOutcome outcome;
    std::string status_told;
    std::optional<std::string> status_after;
  } cases[] = {
      {"missing", std::nullopt, std::nullopt, BatchCancelOutcome::NotFound, "", std::nullopt},
      {"another account's", "mallory", "queued", BatchCancelOutcome::NotFound, "", "queued"},
      {"done", "alice", "done", BatchCancelOutcome::Finished, "done", "done"},
      {"failed", "alice", "failed", BatchCancelOutcome::Finished, "failed", "failed"},
      {"canceled", "alice", "canceled", BatchCancelOutcome::Finished, "canceled", "canceled"},
      {"queued", "alice", "queued", BatchCancelOutcome::Canceled, "canceled", "canceled"},
      {"processing", "alice", "processing", BatchCancelOutcome::Canceling, "canceling", "canceling"},
      {"canceling again", "alice", "canceling", BatchCancelOutcome::Canceling, "canceling", "canceling"},
  };
  // Each case starts from empty maps, so there is no task record and the cancel can never return a
  // task id. Another account's item reads as NotFound and stays as it was. Ended items report
  // their own status unchanged. Only a queued item ends at once, while running or already
  // canceling items move to canceling.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessStates states;
    BatchItems results;
    if (c.owner) {
      BatchItem item;
      item.account = c.owner;
      item.status = c.status;
      item.progress = 40;
      results.set("abc.png", item);
    }
    auto out = request_batch_cancel(states, results, "alice", "abc.png", kQueuedAt);
    EXPECT_EQ(out.outcome, c.outcome);
    EXPECT_EQ(out.status, c.status_told);
    EXPECT_FALSE(out.task_id);  // no task record runs this item
    auto after = results.copy_of("abc.png");
    // A missing record compares as nullopt, which is how the missing case checks that a cancel
    // creates no record.
    EXPECT_EQ(after ? after->status : std::nullopt, c.status_after);
  }
}

TEST(Batch, CancelledQueuedItemIsSkippedAndEndsAtOnce) {
  ProcessStates states;
  BatchItems results;
  ProcessQueue queue;
  enqueue_batch_item(results, queue, queue_item("alice", "abc.png"), kQueuedAt);
  request_batch_cancel(states, results, "alice", "abc.png", kQueuedAt + 1);
  // Canceling a queued item ends it in the same call: the cancel time becomes finished_at and
  // progress stays at 0.
  auto item = *results.copy_of("abc.png");
  EXPECT_EQ(item.stage, "canceled");
  EXPECT_EQ(item.message, "已取消");
  EXPECT_EQ(item.cancel_requested, true);
  EXPECT_EQ(item.progress, 0);
  EXPECT_EQ(item.finished_at, kQueuedAt + 1);

  // The worker's begin refuses the canceled item and writes nothing, since the whole record still
  // equals the copy taken before.
  EXPECT_FALSE(begin_batch_item(results, "abc.png", "alice", kQueuedAt + 2));
  EXPECT_EQ(json(*results.copy_of("abc.png")), json(item));

  // The same holds for a queued item that only carries the flag.
  results.modify("abc.png", [](BatchItem& r) { r.status = "queued"; });
  // The status is back to queued but the cancel flag is still set, and the flag alone makes begin
  // refuse the item.
  EXPECT_FALSE(begin_batch_item(results, "abc.png", "alice", kQueuedAt + 2));
}

TEST(Batch, CancelOfARunningCloudItemFlagsItsTaskRecord) {
  ProcessStates states;
  BatchItems results;
  ProcessQueue queue;
  enqueue_batch_item(results, queue, queue_item("alice", "abc.png"), kQueuedAt);
  ASSERT_TRUE(begin_batch_item(results, "abc.png", "alice", kQueuedAt + 1));
  // A task record under the same account, naming the same file and carrying id t1, is what lets
  // the cancel reach the running cloud task.
  ProcessState task;
  task.stage = "processing";
  task.batch_filename = "abc.png";
  task.task_id = "t1";
  states.set("alice", task);

  // The cancel marks both sides. The item goes to canceling with its flag set, the task record's
  // stage becomes canceling, and id t1 comes back to the caller.
  auto out = request_batch_cancel(states, results, "alice", "abc.png", kQueuedAt + 2);
  EXPECT_EQ(out.task_id, "t1");
  auto item = *results.copy_of("abc.png");
  EXPECT_EQ(item.status, "canceling");
  EXPECT_EQ(item.message, "正在取消...");
  EXPECT_EQ(item.cancel_requested, true);
  EXPECT_TRUE(batch_cancel_requested(results, "abc.png"));
  EXPECT_TRUE(process_cancel_requested(states, "alice"));
  EXPECT_EQ(states.copy_of("alice")->stage, "canceling");

  // A task record of another item (or a single task) is not the one to stop.
  task.batch_filename = "other.png";
  // Same account, but now the task record names other.png. The item is reset to processing without
  // a flag, so this cancel starts from a running state again.
  states.set("alice", task);
  results.modify("abc.png", [](BatchItem& r) {
    r.status = "processing";
    r.cancel_requested.reset();
  });
  // No id is returned and the task record is not flagged, because its batch_filename does not
  // match the item.
  out = request_batch_cancel(states, results, "alice", "abc.png", kQueuedAt + 3);
  EXPECT_FALSE(out.task_id);
  EXPECT_FALSE(process_cancel_requested(states, "alice"));
}

TEST(Batch, EndingsOfARunningItem) {
  BatchItems results;
  ProcessQueue queue;
  enqueue_batch_item(results, queue, queue_item("alice", "abc.png"), kQueuedAt);
  // Starting at +10.5 makes the elapsed times below fractional. Done at +70 gives 59.5, stored as
  // 59, so elapsed_seconds counts whole seconds from started_at and not from created_at, which
  // would give 70.
  ASSERT_TRUE(begin_batch_item(results, "abc.png", "alice", kQueuedAt + 10.5));
  auto started = *results.copy_of("abc.png");
  EXPECT_EQ(started.status, "processing");
  EXPECT_EQ(started.stage, "processing");
  EXPECT_EQ(started.message, "准备处理...");
  EXPECT_EQ(started.started_at, kQueuedAt + 10.5);

  PipelineMetrics m;
  m.consume_coins = 1.5;
  m.cloud_elapsed_seconds = 40;
  // The ended record is returned. Coins and cloud time are copied from the metrics, and result_url
  // is the result path under /uploads/.
  auto done = finish_batch_item_done(results, "abc.png", "processed_x.png", m, kQueuedAt + 70);
  auto j = json(done);
  EXPECT_EQ(j["status"], "done");
  EXPECT_EQ(j["stage"], "done");
  EXPECT_EQ(j["message"], "处理完成");
  EXPECT_EQ(j["progress"], 100);
  EXPECT_EQ(j["result_path"], "processed_x.png");
  EXPECT_EQ(j["result_url"], "/uploads/processed_x.png");
  EXPECT_EQ(j["consume_coins"], 1.5);
  EXPECT_EQ(j["cloud_elapsed_seconds"], 40);
  EXPECT_TRUE(j["download_elapsed_seconds"].is_null());
  EXPECT_EQ(j["finished_at"], kQueuedAt + 70);
  EXPECT_EQ(j["elapsed_seconds"], 59);
  EXPECT_EQ(j["original_name"], "猫.png");  // the queued fields stay

  // An item already done can still be ended as canceled. Elapsed time again counts from
  // started_at: 80 - 10.5 = 69.5, stored as 69.
  auto canceled = finish_batch_item_canceled(results, "abc.png", "alice", kQueuedAt + 80);
  EXPECT_EQ(canceled.status, "canceled");
  EXPECT_EQ(canceled.stage, "canceled");
  EXPECT_EQ(canceled.message, "已取消");
  EXPECT_EQ(canceled.elapsed_seconds, 69);

  // Ending a file that has no record creates one holding only the ending's fields, with a fixed
  // message beside the given error. It has no queue or start times, and so no elapsed_seconds.
  auto failed = finish_batch_item_failed(results, "gone.png", "alice", "任务失败: FAILED", kQueuedAt);
  EXPECT_EQ(json(failed), (json{{"account", "alice"},
                                {"status", "failed"},
                                {"stage", "failed"},
                                {"message", "处理失败"},
                                {"error", "任务失败: FAILED"},
                                {"finished_at", kQueuedAt}}));
}

TEST(Batch, LocalProgressStopsAtCancelAndEnd) {
  BatchItems results;
  ProcessQueue queue;
  enqueue_batch_item(results, queue, queue_item("alice", "abc.png"), kQueuedAt);
  ASSERT_TRUE(begin_batch_item(results, "abc.png", "alice", kQueuedAt));
  // Local progress stores the percent, builds the message from it and keeps the stage at
  // processing.
  EXPECT_TRUE(set_batch_local_progress(results, "abc.png", "alice", 45));
  auto item = *results.copy_of("abc.png");
  EXPECT_EQ(item.message, "本地模型处理中 45%");
  EXPECT_EQ(item.progress, 45);
  EXPECT_EQ(item.stage, "processing");

  // A wrong owner and a missing file are both refused, and the missing file gets no record.
  EXPECT_FALSE(set_batch_local_progress(results, "abc.png", "mallory", 50));
  EXPECT_FALSE(set_batch_local_progress(results, "nothing.png", "alice", 50));
  EXPECT_FALSE(results.contains("nothing.png"));

  ProcessStates states;
  // Once a cancel is requested the item is canceling, and later local progress is dropped, leaving
  // 45.
  request_batch_cancel(states, results, "alice", "abc.png", kQueuedAt);
  EXPECT_FALSE(set_batch_local_progress(results, "abc.png", "alice", 60));
  EXPECT_EQ(results.copy_of("abc.png")->status, "canceling");
  EXPECT_EQ(results.copy_of("abc.png")->progress, 45);

  // The flag is cleared so that the refusal after the done ending below comes from the ended
  // status, not from the cancel request.
  results.modify("abc.png", [](BatchItem& r) { r.cancel_requested.reset(); });
  finish_batch_item_done(results, "abc.png", "processed_y.png", PipelineMetrics{}, kQueuedAt);
  // After the ending, progress stays at the 100 that the done record set.
  EXPECT_FALSE(set_batch_local_progress(results, "abc.png", "alice", 99));
  EXPECT_EQ(results.copy_of("abc.png")->progress, 100);
}

}  // namespace
}  // namespace lumidrel::jobs

namespace lumidrel::jobs {
namespace {

// Builds an item with only the fields the summary reads in these cases: status, creation time,
// finish time and coins.
BatchItem summary_item(std::optional<std::string> status, std::optional<double> created,
                       std::optional<double> finished = std::nullopt, std::optional<double> coins = std::nullopt) {
  BatchItem item;
  item.status = std::move(status);
  item.created_at = created;
  item.finished_at = finished;
  item.consume_coins = coins;
  return item;
}

TEST(BatchSummary, CountsCoinsAndElapsedTime) {
  constexpr double t0 = 1000.0;
  using Items = std::map<std::string, BatchItem, std::less<>>;
  struct Case {
    const char* name;
    Items items;
    double now;
    json expected;
  };
  // When nothing is active, elapsed time runs from t0 to the latest finish; otherwise it runs to
  // now. It is cut to whole seconds, so 160.9 gives 160 and 200.5 gives 200. A missing status
  // counts as queued, total counts every item, and coins are summed over the items that carry
  // them.
  const Case cases[] = {
      {"nothing",
       {},
       t0,
       {{"total", 0},
        {"queued", 0},
        {"processing", 0},
        {"done", 0},
        {"failed", 0},
        {"canceled", 0},
        {"total_rh_coins", 0},
        {"elapsed_seconds", 0}}},
      // Both done: to the latest finish, whatever the time now.
      {"all done",
       {{"a", summary_item("done", t0, t0 + 100, 2.5)}, {"b", summary_item("done", t0, t0 + 160.9, 1.5)}},
       t0 + 999,
       {{"total", 2},
        {"queued", 0},
        {"processing", 0},
        {"done", 2},
        {"failed", 0},
        {"canceled", 0},
        {"total_rh_coins", 4},
        {"elapsed_seconds", 160}}},
      // One still queued: to now.
      {"one queued",
       {{"a", summary_item("done", t0, t0 + 100, 0.5)}, {"b", summary_item(std::nullopt, t0)}},
       t0 + 200.5,
       {{"total", 2},
        {"queued", 1},
        {"processing", 0},
        {"done", 1},
        {"failed", 0},
        {"canceled", 0},
        {"total_rh_coins", 0.5},
        {"elapsed_seconds", 200}}},
      // Running stages count as processing; unknown statuses are not counted
      // but keep the set active; a start time replaces a missing creation.
      {"stages",
       {{"a", summary_item("polling", std::nullopt)},
        {"b", summary_item("canceling", t0)},
        {"c", summary_item("weird", t0)},
        {"d", summary_item("failed", t0, t0 + 5)},
        {"e", summary_item("canceled", t0, t0 + 6)}},
       t0 + 50,
       {{"total", 5},
        {"queued", 0},
        {"processing", 2},
        {"done", 0},
        {"failed", 1},
        {"canceled", 1},
        {"total_rh_coins", 0},
        {"elapsed_seconds", 50}}},
      // A clock that went back never gives a negative time.
      {"clock back",
       {{"a", summary_item("processing", t0)}},
       t0 - 30,
       {{"total", 1},
        {"queued", 0},
        {"processing", 1},
        {"done", 0},
        {"failed", 0},
        {"canceled", 0},
        {"total_rh_coins", 0},
        {"elapsed_seconds", 0}}},
  };
  // Each case is compared as a whole JSON object, so an extra or missing key fails just as a wrong
  // count does.
  for (const auto& c : cases) EXPECT_EQ(summarize_batch_results(c.items, c.now), c.expected) << c.name;

  // This item has no creation time but a start at t0+10; now at t0+25 gives 15, so started_at
  // stands in for the missing creation time.
  Items started;
  auto s = summary_item("processing", std::nullopt);
  s.started_at = t0 + 10;
  started.emplace("a", s);
  EXPECT_EQ(summarize_batch_results(started, t0 + 25)["elapsed_seconds"], 15);
}

}  // namespace
}  // namespace lumidrel::jobs
