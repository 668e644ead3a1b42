// Hammers the shared primitives from many threads; built a second time under
// ThreadSanitizer (LUMIDREL_TSAN) to catch data races, and runs under ASan in
// the sanitizer build of the unit tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/frame/rate_limiter.hpp"
#include "jobs/batch.hpp"
#include "jobs/process_state.hpp"
#include "jobs/thread_safe_dict.hpp"

namespace lumidrel::jobs {
namespace {

using nlohmann::json;

// Several accounts' tasks as the task follower writes them: each poll writes
// fields of the account's record in place and applies its progress update
// (which mirrors into the batch item) under one hold of the lock of
// process_states; the realtime listener counts along through modify(); the
// page reads the status of every account and walks all records; a cancel
// comes and goes. A page read never shows the fields of one poll without the
// rest of it, no increment of either writer is lost, and each task ends with
// its own final record.
TEST(PrimitivesConcurrency, FollowerWritesToTaskRecordsAreSeenWhole) {
  constexpr int kAccounts = 4, kPolls = 1500;
  ProcessStates states;
  BatchItems results;
  ProcessQueue queue;
  std::vector<std::string> accounts;
  for (int a = 0; a < kAccounts; ++a) {
    const std::string account = "acct" + std::to_string(a), file = account + ".png";
    accounts.push_back(account);
    BatchQueueItem q;
    q.account = account;
    q.filename = file;
    q.tool = "ultra_upscale";
    enqueue_batch_item(results, queue, q, 0);
    ASSERT_TRUE(begin_batch_item(results, file, account, 1));
    ProcessState task;
    task.stage = "queued";
    task.task_id = "task-" + account;
    task.batch_filename = file;
    task.queue_running_count = 0;
    ASSERT_TRUE(begin_single_process_state(states, account, task));
  }

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, foreign{0};
  std::vector<std::thread> threads;
  for (const auto& account : accounts) {
    threads.emplace_back([&states, &results, account] {  // the follower's poll loop
      for (int i = 0; i < kPolls; ++i) {
        states.with_lock([&] {
          auto r = states.get(account);
          if (!r || is_final_stage(r->stage)) return;
          r->queue_ahead = i;
          r->current_node = "node " + std::to_string(i);
          r->queue_running_count = r->queue_running_count.value_or(0) + 1;
          ProgressUpdate u;
          u.stage = "processing";
          u.message = "处理中 " + std::to_string(i);
          u.percent = i % 100;
          u.source = "http";
          u.task_id = "task-" + account;
          set_process_progress(states, results, account, u);
        });
      }
    });
    threads.emplace_back([&states, account] {  // the realtime listener
      for (int i = 0; i < kPolls; ++i)
        states.modify(account, [](ProcessState& r) { r.queue_running_count = r.queue_running_count.value_or(0) + 1; });
    });
  }
  std::thread page([&] {
    while (!stop) {
      for (const auto& account : accounts) {
        auto view = states.copy_of(account);
        if (!view) continue;
        if (view->task_id != "task-" + account) ++foreign;
        // One poll's fields travel together: the node and the message name
        // the same poll as the queue position (unless a cancel has put its
        // own message in since: the request and its failure each write one,
        // and a reader may come between the two).
        if (view->queue_ahead) {
          const auto n = std::to_string(*view->queue_ahead);
          if (view->current_node != "node " + n) ++torn;
          if (view->message != "处理中 " + n && !view->cancel_requested) ++torn;
        }
        (void)process_cancel_requested(states, account);
      }
      for (const auto& [name, item] : results.snapshot())
        if (item.progress && *item.progress != -1 && (*item.progress < 0 || *item.progress > 100)) ++torn;
    }
  });
  std::thread canceler([&] {
    while (!stop) {
      (void)request_process_cancel(states, accounts[0]);
      (void)note_process_cancel_error(states, accounts[0], "task-" + accounts[0], "busy");
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  page.join();
  canceler.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(foreign.load(), 0);
  for (const auto& account : accounts) {
    SCOPED_TRACE(account);
    auto record = states.copy_of(account);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->queue_running_count, 2 * kPolls);  // no write of either side lost
    EXPECT_EQ(record->queue_ahead, kPolls - 1);
    ProcessState done;
    done.stage = "done";
    auto final_record = finish_process_state(states, account, done);
    EXPECT_EQ(final_record.task_id, "task-" + account);
    EXPECT_EQ(read_process_status(states, account)["stage"], "done");
    EXPECT_EQ(read_process_status(states, account)["stage"], "idle");  // each ending is read once
  }
}

// A batch cloud item as it really runs: its realtime listener and poll loop
// update the task record (mirrored into the item, process_states then
// process_results), a listener of an earlier task still sends, the page polls
// and cancels (which also takes both locks), and the task ends while all of
// that goes on. Under ThreadSanitizer a path taking the two locks the other
// way round shows as a lock-order inversion.
TEST(PrimitivesConcurrency, TaskRecordsUnderContention) {
  ProcessStates states;
  BatchItems results;
  ProcessQueue queue;
  BatchQueueItem q;
  q.account = "alice";
  q.filename = "a.png";
  q.tool = "ultra_upscale";
  enqueue_batch_item(results, queue, q, 0);
  ASSERT_TRUE(begin_batch_item(results, "a.png", "alice", 1));
  ProcessState task;
  task.stage = "submitting";
  task.batch_filename = "a.png";
  task.task_id = "t1";
  states.set("alice", task);

  // Every thread runs until told to stop; the task ends only once each has
  // done some rounds, and they stop only once each has done some more after it.
  constexpr int kWriters = 4, kRoundsEachSide = 300;
  std::atomic<bool> finished{false}, stop{false};
  std::atomic<int> rounds_before{0}, rounds_after{0};
  std::atomic<int> wrong_task{0}, bad_percent{0}, applied_after_end{0};
  auto count_round = [&] { (finished ? rounds_after : rounds_before)++; };

  auto sender = [&](std::string task_id, std::string source) {
    return std::thread([&, task_id, source] {
      for (int i = 0; !stop; ++i) {
        ProgressUpdate u;
        u.stage = "polling";
        u.percent = (i % 130) - 10.0;  // also below 0 and above 100
        u.source = source;
        u.task_id = task_id;
        bool was_finished = finished;
        if (set_process_progress(states, results, "alice", u) && was_finished) ++applied_after_end;
        mark_cloud_finished(states, "alice");
        count_round();
      }
    });
  };
  std::vector<std::thread> writers;
  writers.push_back(sender("t1", "websocket"));
  writers.push_back(sender("t1", "http"));
  writers.push_back(sender("t0", "websocket"));  // the earlier task's listener
  writers.emplace_back([&] {                     // the page's cancel
    while (!stop) {
      request_batch_cancel(states, results, "alice", "a.png");
      (void)batch_cancel_requested(results, "a.png");
      count_round();
    }
  });
  std::thread page([&] {
    while (!stop) {
      auto view = states.copy_of("alice");
      if (view && view->task_id != "t1") ++wrong_task;
      if (view && view->percent && *view->percent != -1 && (*view->percent < 0 || *view->percent > 100)) ++bad_percent;
      for (const auto& [name, item] : results.snapshot())
        if (item.progress && *item.progress != -1 && (*item.progress < 0 || *item.progress > 100)) ++bad_percent;
    }
  });
  auto wait_for = [](std::atomic<int>& rounds) {
    while (rounds < kWriters * kRoundsEachSide) std::this_thread::yield();
  };
  wait_for(rounds_before);
  ProcessState canceled;
  canceled.stage = "canceled";
  auto final_record = finish_process_state(states, "alice", canceled);
  auto item = finish_batch_item_canceled(results, "a.png", "alice", 2);
  finished = true;
  wait_for(rounds_after);
  stop = true;
  for (auto& w : writers) w.join();
  page.join();

  EXPECT_EQ(wrong_task.load(), 0);
  EXPECT_EQ(bad_percent.load(), 0);
  EXPECT_EQ(applied_after_end.load(), 0);
  EXPECT_EQ(final_record.task_id, "t1");
  EXPECT_EQ(json(*states.copy_of("alice")), json(final_record));
  EXPECT_EQ(json(*results.copy_of("a.png")), json(item));  // no late mirror changed the ended item
}

TEST(PrimitivesConcurrency, LimiterAdmitsExactlyItsBudget) {
  api::RateLimiterRegistry registry(std::chrono::milliseconds(1));  // cleanup keeps running meanwhile
  constexpr int kThreads = 8, kCalls = 400, kBudget = 1000;
  std::atomic<int> admitted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread asks for the limiter by name, as each route does.
      auto& limiter = registry.get_limiter("upload", kBudget);
      for (int i = 0; i < kCalls; ++i) {
        auto d = limiter.is_allowed("127.0.0.1");
        (d.allowed ? admitted : refused)++;
        if (!d.allowed) {
          EXPECT_GE(d.wait_seconds, 1);
        }
        limiter.is_allowed("other-" + std::to_string(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), kBudget);
  EXPECT_EQ(refused.load(), kThreads * kCalls - kBudget);
}

}  // namespace
}  // namespace lumidrel::jobs
