/*
 * Tests the per-account process records that track one running task each: which progress updates a
 * record accepts, how accepted ones mirror into the account's batch item, and how final records
 * are written and read. Each test works on fresh ProcessStates and BatchItems maps, keyed by
 * account and by batch filename, and passes the fixed clock kNow in. A record at done, failed or
 * canceled is final, and progress, notices, cancels and cloud-finish stamps leave it untouched. A
 * running record follows only updates of its own task id, or of any task when it has none.
 */
#include "jobs/process_state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "jobs/batch.hpp"

namespace lumidrel::jobs {
namespace {

using nlohmann::json;

// A fixed clock is passed to every call that stamps or measures time, so elapsed values come out
// as exact numbers.
constexpr double kNow = 10000.0;

// Builds a record at the processing stage with percent 10 from the http source, started 30 seconds
// before kNow. The task_id may be unset or empty to test adoption.
ProcessState running(std::optional<std::string> task_id) {
  ProcessState s;
  s.stage = "processing";
  s.message = "AI高清处理中...";
  s.percent = 10;
  s.progress_source = "http";
  s.started_at = kNow - 30;
  s.task_id = std::move(task_id);
  return s;
}

ProcessState with_stage(ProcessState s, const char* stage) {
  s.stage = stage;
  return s;
}

// Builds an update that moves the stage to polling, carrying 50 percent from http by default,
// without claiming the record for a new task.
ProgressUpdate update(std::optional<std::string> task_id, std::optional<double> percent = 50,
                      std::optional<std::string> source = "http", bool replace_task = false) {
  ProgressUpdate u;
  u.stage = "polling";
  u.message = "AI处理中...";
  u.percent = percent;
  u.source = std::move(source);
  u.task_id = std::move(task_id);
  u.replace_task = replace_task;
  return u;
}

TEST(SetProcessProgress, AppliesOnlyToTheRunningRecordOfItsTask) {
  // Each case gives the record before the call, the update, whether it is applied and the task id
  // the record holds afterwards.
  struct Case {
    const char* name;
    std::optional<ProcessState> before;
    ProgressUpdate u;
    bool applied;
    std::optional<std::string> task_after;
  } cases[] = {
      {"no record: a late update creates none", std::nullopt, update("t1"), false, std::nullopt},
      {"same task", running("t1"), update("t1"), true, "t1"},
      {"record without a task takes the update's", running(std::nullopt), update("t1"), true, "t1"},
      {"record with an empty task id takes the update's", running(""), update("t1"), true, "t1"},
      {"update without a task id", running("t1"), update(std::nullopt), true, "t1"},
      {"another task's late update", running("t1"), update("t0"), false, "t1"},
      {"a new task takes over with replace_task", running("t0"), update("t1", 0, "indeterminate", true), true, "t1"},
      {"done stays done", with_stage(running("t1"), "done"), update("t1"), false, "t1"},
      {"failed stays failed", with_stage(running("t1"), "failed"), update("t1"), false, "t1"},
      {"canceled stays canceled even for a new task", with_stage(running("t1"), "canceled"),
       update("t2", 0, "queue", true), false, "t1"},
      {"canceling still follows its task", with_stage(running("t1"), "canceling"), update("t1"), true, "t1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessStates states;
    BatchItems results;
    // Without a record the map starts empty, and set_process_progress must not create one.
    if (c.before) states.set("alice", *c.before);
    EXPECT_EQ(set_process_progress(states, results, "alice", c.u, kNow), c.applied);
    auto after = states.copy_of("alice");
    ASSERT_EQ(after.has_value(), c.before.has_value());
    if (!after) continue;
    EXPECT_EQ(after->task_id, c.task_after);
    if (c.applied) {
      EXPECT_EQ(after->stage, "polling");
      EXPECT_EQ(after->percent, c.u.percent);
      EXPECT_EQ(after->progress_source, c.u.source);
    } else {
      // A refused update leaves the record identical field for field, compared through its JSON.
      EXPECT_EQ(json(*after), json(*c.before));
    }
  }
  // An empty account name is refused even though a matching running record is stored under it.
  ProcessStates states;
  BatchItems results;
  states.set("", running("t1"));
  EXPECT_FALSE(set_process_progress(states, results, "", update("t1"), kNow));
}

TEST(SetProcessProgress, PercentagesAndTheRealtimeTimestamp) {
  // The percent is stored rounded to one decimal, so 33.333 becomes 33.3. Also, -7 is stored as -1
  // and 100.04 as 100. progress_updated_at becomes now only when a percent arrives from websocket,
  // -1 included.
  struct Case {
    std::optional<double> percent;
    std::optional<std::string> source;
    std::optional<double> stored;
    bool stamped;
  } cases[] = {
      {-7, "http", -1, false},       {100.04, "http", 100, false},           {33.333, "websocket", 33.3, true},
      {-1, "websocket", -1, true},   {std::nullopt, "websocket", 10, false},  // no percentage: no timestamp
      {55, std::nullopt, 55, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percent.value_or(-999));
    ProcessStates states;
    BatchItems results;
    states.set("alice", running("t1"));
    ProgressUpdate u;
    u.percent = c.percent;
    u.source = c.source;
    // The update carries no stage, message or task id, so only percent and source can change.
    ASSERT_TRUE(set_process_progress(states, results, "alice", u, kNow));
    auto after = *states.copy_of("alice");
    EXPECT_EQ(after.percent, c.stored);
    EXPECT_EQ(after.progress_updated_at, c.stamped ? std::optional<double>(kNow) : std::nullopt);
    EXPECT_EQ(after.stage, "processing");  // not given, not written
    EXPECT_EQ(after.progress_source, c.source ? c.source : "http");
  }
}

TEST(SetProcessProgress, MirrorsIntoTheAccountsOwnRunningBatchItem) {
  // The record's batch_filename names the BatchItems entry that set_process_progress mirrors into.
  auto setup = [](ProcessStates& states, BatchItems& results, BatchItem item) {
    auto s = running("t1");
    s.batch_filename = "abc.png";
    states.set("alice", s);
    results.set("abc.png", std::move(item));
  };
  BatchItem base;
  base.account = "alice";
  base.status = "processing";
  base.stage = "processing";
  base.progress = 0;

  {
    ProcessStates states;
    BatchItems results;
    setup(states, results, base);
    // The record stores 42.04 as 42.0, and the item's progress takes that stored value. node_name
    // lands in current_node and the task id is copied too.
    auto u = update("t1", 42.04, "websocket");
    u.node_name = "KSampler";
    ASSERT_TRUE(set_process_progress(states, results, "alice", u, kNow));
    auto item = *results.copy_of("abc.png");
    EXPECT_EQ(item.status, "processing");
    EXPECT_EQ(item.stage, "polling");
    EXPECT_EQ(item.message, "AI处理中...");
    EXPECT_EQ(item.progress, 42.0);  // the stored, rounded percentage
    EXPECT_EQ(item.progress_source, "websocket");
    EXPECT_EQ(item.current_node, "KSampler");
    EXPECT_EQ(item.task_id, "t1");
  }
  {
    // A cancelled item keeps its status while its stage still follows.
    ProcessStates states;
    BatchItems results;
    auto canceling = base;
    canceling.status = "canceling";
    canceling.cancel_requested = true;
    setup(states, results, canceling);
    ASSERT_TRUE(set_process_progress(states, results, "alice", update("t1"), kNow));
    auto item = *results.copy_of("abc.png");
    EXPECT_EQ(item.status, "canceling");
    EXPECT_EQ(item.stage, "polling");
  }
  // An item at a final status stays exactly as it was, whatever the process record does with the
  // update.
  for (const char* status : {"done", "failed", "canceled"}) {
    ProcessStates states;
    BatchItems results;
    auto ended = base;
    ended.status = status;
    ended.progress = 100;
    setup(states, results, ended);
    set_process_progress(states, results, "alice", update("t1"), kNow);
    EXPECT_EQ(json(*results.copy_of("abc.png")), json(ended)) << status;
  }
  {
    ProcessStates states;
    BatchItems results;
    auto foreign = base;
    foreign.account = "mallory";
    setup(states, results, foreign);
    // An item owned by another account is not touched, while the process record still takes the
    // update and the call returns true.
    ASSERT_TRUE(set_process_progress(states, results, "alice", update("t1"), kNow));
    EXPECT_EQ(json(*results.copy_of("abc.png")), json(foreign));
  }
  {
    // A gone item is not brought back.
    ProcessStates states;
    BatchItems results;
    setup(states, results, base);
    results.erase("abc.png");
    ASSERT_TRUE(set_process_progress(states, results, "alice", update("t1"), kNow));
    EXPECT_FALSE(results.contains("abc.png"));
  }
}

TEST(ProcessState, RealtimeFreshness) {
  // A percent counts as fresh realtime only if it came from websocket, is 0 or more, and was
  // stamped at most 15 seconds before now: 15 passes, 15.01 fails. A missing stamp does not make
  // it stale, and http or no source is never fresh.
  struct Case {
    std::optional<std::string> source;
    std::optional<double> percent;
    std::optional<double> updated_at;
    bool fresh;
  } cases[] = {
      {"websocket", 30, kNow - 15, true},
      {"websocket", 30, kNow - 15.01, false},
      {"websocket", 0, kNow, true},
      {"websocket", -1, kNow, false},
      {"websocket", std::nullopt, kNow, false},
      {"websocket", 30, std::nullopt, true},
      {"http", 30, kNow, false},
      {std::nullopt, 30, kNow, false},
  };
  for (const auto& c : cases) {
    ProcessState s;
    s.progress_source = c.source;
    s.percent = c.percent;
    s.progress_updated_at = c.updated_at;
    EXPECT_EQ(has_fresh_realtime_percent(s, kNow), c.fresh)
        << c.source.value_or("-") << " " << c.percent.value_or(-99) << " " << c.updated_at.value_or(-99);
  }
}

TEST(ProcessState, CloudFinishIsNotedOnce) {
  ProcessStates states;
  // With no record there is nothing to mark, and none is created.
  EXPECT_EQ(mark_cloud_finished(states, "alice", kNow), std::nullopt);
  EXPECT_FALSE(states.contains("alice"));

  auto s = running("t1");
  s.cloud_started_at = kNow - 65.7;
  states.set("alice", s);
  // 65.7 seconds since the cloud start are reported as 65 whole seconds, and cloud_finished_at
  // becomes kNow.
  EXPECT_EQ(mark_cloud_finished(states, "alice", kNow), 65);
  EXPECT_EQ(mark_cloud_finished(states, "alice", kNow + 30), 65);  // the first report stands
  EXPECT_EQ(states.copy_of("alice")->cloud_finished_at, kNow);

  states.set("bob", running("t2"));  // never started at the service
  // Without cloud_started_at no duration is reported, yet the finish time is still stamped.
  EXPECT_EQ(mark_cloud_finished(states, "bob", kNow), std::nullopt);
  EXPECT_EQ(states.copy_of("bob")->cloud_finished_at, kNow);

  auto ended = finish_process_state(states, "carol", with_stage(ProcessState{}, "failed"));
  EXPECT_EQ(mark_cloud_finished(states, "carol", kNow), std::nullopt);
  EXPECT_EQ(json(*states.copy_of("carol")), json(ended));
}

TEST(ProcessState, RealtimeNoticeOnlyForTheRunningTask) {
  ProcessStates states;
  states.set("alice", running("t1"));
  // A notice for a task other than the record's is refused and changes nothing.
  EXPECT_FALSE(note_realtime_unavailable(states, "alice", "t0", "lost"));
  EXPECT_EQ(states.copy_of("alice")->progress_source, "http");
  // For the matching task the notice is stored and the source switches to indeterminate.
  EXPECT_TRUE(note_realtime_unavailable(states, "alice", "t1", "实时进度连接中断"));
  EXPECT_EQ(states.copy_of("alice")->progress_notice, "实时进度连接中断");
  EXPECT_EQ(states.copy_of("alice")->progress_source, "indeterminate");

  // A final record refuses notices too, and an account without a record gets none created.
  auto done = finish_process_state(states, "alice", with_stage(ProcessState{}, "done"));
  EXPECT_FALSE(note_realtime_unavailable(states, "alice", "t1", "late"));
  EXPECT_EQ(json(*states.copy_of("alice")), json(done));
  EXPECT_FALSE(note_realtime_unavailable(states, "nobody", "t1", "late"));
  EXPECT_FALSE(states.contains("nobody"));
}

TEST(ProcessState, CancelOnlyARunningTask) {
  ProcessStates states;
  // With no record, the request returns empty and no cancel is reported.
  EXPECT_FALSE(request_process_cancel(states, "alice"));
  EXPECT_FALSE(process_cancel_requested(states, "alice"));

  states.set("alice", running("t1"));
  EXPECT_FALSE(process_cancel_requested(states, "alice"));
  // The returned record is at canceling with cancel_requested set and the running task id kept.
  auto canceled = request_process_cancel(states, "alice");
  ASSERT_TRUE(canceled);
  EXPECT_EQ(canceled->cancel_requested, true);
  EXPECT_EQ(canceled->stage, "canceling");
  EXPECT_EQ(canceled->message, "正在取消云端任务...");
  EXPECT_EQ(canceled->task_id, "t1");  // what the route cancels at the service
  EXPECT_TRUE(process_cancel_requested(states, "alice"));

  // A record at a final stage is not moved to canceling and reports no pending cancel.
  for (const char* stage : {"done", "failed", "canceled"}) {
    states.set("bob", with_stage(running("t2"), stage));
    EXPECT_FALSE(request_process_cancel(states, "bob")) << stage;
    EXPECT_FALSE(process_cancel_requested(states, "bob")) << stage;
  }
}

TEST(ProcessState, FinalRecordsKeepTheirTaskAndStayFinal) {
  ProcessStates states;
  BatchItems results;
  auto before = running("t1");
  before.net_wss_url = "wss://feed.example/t1";
  states.set("alice", before);

  ProcessState canceled;
  canceled.stage = "canceled";
  canceled.message = "任务已取消";
  canceled.percent = 0;
  canceled.progress_source = "canceled";
  // The stored record becomes the given final one. Of the earlier record only its task_id is
  // carried over, and the returned value equals what is stored.
  auto final_record = finish_process_state(states, "alice", canceled);
  EXPECT_EQ(final_record.task_id, "t1");
  EXPECT_EQ(json(final_record), (json{{"stage", "canceled"},
                                      {"message", "任务已取消"},
                                      {"percent", 0},
                                      {"progress_source", "canceled"},
                                      {"task_id", "t1"}}));
  EXPECT_FALSE(states.copy_of("alice")->net_wss_url);  // replaced as a whole

  // The listener's and the poll loop's late updates leave it as it is.
  EXPECT_FALSE(set_process_progress(states, results, "alice", update("t1", 80, "websocket"), kNow));
  EXPECT_FALSE(set_process_progress(states, results, "alice", update(std::nullopt), kNow));
  EXPECT_EQ(json(*states.copy_of("alice")), json(final_record));

  // Only final stages may be written. A processing record or one with no stage throws
  // invalid_argument.
  EXPECT_THROW(finish_process_state(states, "alice", running("t1")), std::invalid_argument);
  EXPECT_THROW(finish_process_state(states, "alice", ProcessState{}), std::invalid_argument);

  // Without an earlier record there is no task to keep.
  ProcessState failed;
  failed.stage = "failed";
  failed.message = "boom";
  EXPECT_EQ(json(finish_process_state(states, "bob", failed)), (json{{"stage", "failed"}, {"message", "boom"}}));
}

TEST(ProcessState, DoneRecordTakesTimingsFromMetricsThenTheRecord) {
  ProcessStates states;
  auto s = running("t1");
  s.started_at = kNow - 100.5;
  s.cloud_started_at = kNow - 90;
  s.cloud_finished_at = kNow - 30;
  s.cloud_elapsed_seconds = 60;
  s.output_wait_seconds = 5;
  s.download_elapsed_seconds = 9;
  s.queue_ahead = 0;
  s.current_node = "SaveImage";
  states.set("alice", s);

  PipelineMetrics m;
  m.download_elapsed_seconds = 3;
  m.consume_coins = 2;
  // The done record keeps the task id, start and finish times and output wait from the record. The
  // metrics' download time 3 wins over the record's 9. elapsed_seconds is now minus started_at,
  // 100.5 cut to 100, and total_elapsed_seconds takes that 100 when the metrics have none.
  // queue_ahead and current_node are dropped.
  auto done = finish_process_done(states, "alice", m, kNow);
  EXPECT_EQ(json(done), (json{{"stage", "done"},
                              {"message", "处理完成"},
                              {"percent", 100},
                              {"progress_source", "complete"},
                              {"task_id", "t1"},
                              {"started_at", kNow - 100.5},
                              {"cloud_started_at", kNow - 90},
                              {"cloud_finished_at", kNow - 30},
                              {"elapsed_seconds", 100},
                              {"cloud_elapsed_seconds", 60},
                              {"output_wait_seconds", 5},
                              {"download_elapsed_seconds", 3},
                              {"total_elapsed_seconds", 100}}));
  EXPECT_EQ(json(*states.copy_of("alice")), json(done));

  // Metric values win over the record's, so total 97 and cloud 58 replace 100 and 60.
  m.total_elapsed_seconds = 97;
  m.cloud_elapsed_seconds = 58;
  // The first finish replaced the record with a final one, so the running record is put back.
  states.set("alice", s);
  done = finish_process_done(states, "alice", m, kNow);
  EXPECT_EQ(done.total_elapsed_seconds, 97);
  EXPECT_EQ(done.cloud_elapsed_seconds, 58);

  // No record (a batch item's record is gone): only what the metrics know.
  done = finish_process_done(states, "bob", PipelineMetrics{}, kNow);
  EXPECT_EQ(json(done),
            (json{{"stage", "done"}, {"message", "处理完成"}, {"percent", 100}, {"progress_source", "complete"}}));
}

TEST(ProcessStatus, IdleRunningAndFinalReadOnce) {
  ProcessStates states;
  // An account without a record reads as idle.
  EXPECT_EQ(read_process_status(states, "alice", kNow), (json{{"stage", "idle"}}));

  auto s = running("t1");
  s.started_at = kNow - 42.9;
  s.cloud_started_at = kNow - 20.5;
  s.elapsed_seconds = 1;  // stale; the view recomputes it
  s.net_wss_url = "wss://feed.example/t1";
  states.set("alice", s);
  // 42.9 seconds since the start read as 42, and 20.5 since the cloud start read as 20.
  // net_wss_url is left out of the view.
  auto view = read_process_status(states, "alice", kNow);
  EXPECT_EQ(view["elapsed_seconds"], 42);
  EXPECT_EQ(view["cloud_elapsed_seconds"], 20);  // still running: up to now
  EXPECT_FALSE(view.contains("net_wss_url"));
  EXPECT_EQ(view["stage"], "processing");
  EXPECT_TRUE(states.contains("alice"));                   // a running task stays
  EXPECT_EQ(states.copy_of("alice")->elapsed_seconds, 1);  // the view changes nothing stored

  PipelineMetrics m;
  // A cloud finish at kNow - 10 gives a run of 10.5 seconds from the cloud start at kNow - 20.5.
  states.modify("alice", [](ProcessState& r) { r.cloud_finished_at = kNow - 10; });
  finish_process_done(states, "alice", m, kNow);
  view = read_process_status(states, "alice", kNow + 50);
  EXPECT_EQ(view["stage"], "done");
  EXPECT_EQ(view["cloud_elapsed_seconds"], 10);  // up to the finish, not to now
  // A final record is returned by one read only, and the next read finds it gone and reports idle.
  EXPECT_EQ(read_process_status(states, "alice", kNow + 51), (json{{"stage", "idle"}}));
}

TEST(ProcessState, BatchWorkerRemovesOnlyTheRecordItMade) {
  ProcessStates states;
  auto s = running("t1");
  s.batch_filename = "a.png";
  states.set("alice", s);
  // Removal needs the record's batch_filename to match, so b.png is refused and the record stays.
  EXPECT_FALSE(remove_batch_process_state(states, "alice", "b.png"));
  EXPECT_TRUE(states.contains("alice"));
  EXPECT_TRUE(remove_batch_process_state(states, "alice", "a.png"));
  EXPECT_FALSE(states.contains("alice"));
  EXPECT_FALSE(remove_batch_process_state(states, "alice", "a.png"));

  states.set("bob", running("t2"));  // a single task of the same account
  EXPECT_FALSE(remove_batch_process_state(states, "bob", "a.png"));
  EXPECT_TRUE(states.contains("bob"));
}

}  // namespace
}  // namespace lumidrel::jobs

namespace lumidrel::jobs {
namespace {

TEST(SingleTask, ARunningRecordKeepsItsTaskAndItsCancel) {
  ProcessStates states;
  ProcessState first;
  first.stage = "submitting";
  // The record is stored and a shared handle to it is returned. states.get yields the same
  // pointer, so writes through owned change the stored record.
  auto owned = begin_single_process_state(states, "alice", first);
  ASSERT_TRUE(owned);
  EXPECT_EQ(states.get("alice"), owned);

  // Any stage short of a final one is a task at work.
  for (const char* stage : {"submitting", "queued", "processing", "canceling", "downloading_result"}) {
    owned->stage = stage;
    ProcessState second;
    second.stage = "submitting";
    second.message = "second";
    // While the stored record is at any non-final stage a second begin is refused, and the slot
    // keeps the first record.
    EXPECT_FALSE(begin_single_process_state(states, "alice", second)) << stage;
    EXPECT_EQ(states.get("alice"), owned) << stage;
  }
  // Other accounts are not concerned, and a final record makes way.
  EXPECT_TRUE(begin_single_process_state(states, "bob", first));
  for (const char* stage : {"done", "failed", "canceled"}) {
    states.set("alice", with_stage(running("t1"), stage));
    EXPECT_TRUE(begin_single_process_state(states, "alice", first)) << stage;
  }
}

TEST(SingleTask, AFinalRecordReplacesOnlyTheTasksOwnRecord) {
  ProcessStates states;
  auto mine = running("t1");
  mine.started_at = kNow - 40;
  mine.cloud_started_at = kNow - 30;
  auto owned = begin_single_process_state(states, "alice", mine);
  ASSERT_TRUE(owned);

  // Another task of the account took the slot meanwhile (the batch worker
  // replaces the record of its account).
  auto other = running("t2");
  other.batch_filename = "b.png";
  states.set("alice", other);

  // With owned passed, the finish checks that the slot still holds that record. Here it does not,
  // so the done record is built from owned (40 seconds since its start) and only returned, and the
  // slot keeps the other task's record.
  auto done = finish_process_done(states, "alice", PipelineMetrics{}, kNow, owned);
  EXPECT_EQ(done.elapsed_seconds, 40);  // timed from the task's own record
  EXPECT_EQ(done.task_id, "t1");
  EXPECT_EQ(states.copy_of("alice")->task_id, "t2");
  ProcessState canceled;
  canceled.stage = "canceled";
  // finish_process_state behaves the same, so the slot still shows the t2 record at processing.
  finish_process_state(states, "alice", canceled, owned);
  EXPECT_EQ(states.copy_of("alice")->stage, "processing");

  // While its record is in place, it is replaced as before.
  owned = begin_single_process_state(states, "bob", mine);
  finish_process_state(states, "bob", canceled, owned);
  EXPECT_EQ(states.copy_of("bob")->stage, "canceled");
}

TEST(SingleTask, AFailedRemoteCancelIsNotedOnTheRunningRecordOfThatTask) {
  ProcessStates states;
  states.set("alice", running("t1"));
  // A cancel error is noted only against the record's own task and only while that record is not
  // final. It sets cancel_error and replaces the message.
  EXPECT_FALSE(note_process_cancel_error(states, "alice", "t0", "HTTP 500"));
  EXPECT_TRUE(note_process_cancel_error(states, "alice", "t1", "HTTP 500"));
  auto s = states.copy_of("alice");
  EXPECT_EQ(s->cancel_error, "HTTP 500");
  EXPECT_EQ(s->message, "已发送取消请求，本地正在停止任务...");
  states.set("alice", with_stage(running("t1"), "canceled"));
  EXPECT_FALSE(note_process_cancel_error(states, "alice", "t1", "late"));
}

}  // namespace
}  // namespace lumidrel::jobs
