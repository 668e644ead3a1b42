// A cloud task's record as it is really written: a realtime listener on a
// live feed, the poll loop and the page's status reads, all at once. Built a
// second time under ThreadSanitizer (LUMIDREL_TSAN) by ./test to catch data
// races between them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloud/realtime_feed.hpp"
#include "fakes/fake_realtime_feed.hpp"
#include "jobs/process_state.hpp"

namespace lumidrel::cloud {
namespace {

using fakes::FakeRealtimeFeed;
using fakes::FeedConnectionScript;
using fakes::FeedStep;
using namespace std::chrono_literals;

TEST(CloudConcurrency, FeedPollLoopAndStatusReadsShareOneRecord) {
  jobs::ProcessStates states;
  jobs::BatchItems results;
  jobs::ProgressHandles handles;
  // A batch item, so every update also takes the second lock for the mirror.
  jobs::BatchItem item;
  item.account = "alice";
  item.status = "processing";
  results.set("a.png", item);
  jobs::ProcessState task;
  task.stage = "processing";
  task.task_id = "t1";
  task.batch_filename = "a.png";
  states.set("alice", task);

  constexpr int kMessages = 300;
  FeedConnectionScript script;
  for (int i = 0; i < kMessages; ++i) {
    script.steps.push_back(FeedStep::json({{"percent", i / 3.0}, {"nodeName", "n" + std::to_string(i)}}));
    if (i % 10 == 0) script.steps.push_back(FeedStep::wait(1ms));
  }
  script.steps.push_back(FeedStep::json({{"status", "finished"}}));
  FakeRealtimeFeed feed;
  ASSERT_TRUE(feed.start());
  feed.queue_connection(script);

  config::Timings timings;
  timings.realtime_connect_timeout = 5s;
  timings.realtime_receive_timeout = 50ms;
  RhRealtimeProgress realtime(states, results, handles, {{"127.0.0.1"}, timings});

  std::atomic<bool> done{false};
  std::atomic<int> polls{0}, reads{0};
  std::thread poll_loop([&] {
    while (!done) {
      jobs::ProgressUpdate u;
      u.stage = "processing";
      u.message = "AI高清处理中 50.0%";
      u.percent = 50;
      u.source = "http";
      u.task_id = "t1";
      jobs::set_process_progress(states, results, "alice", u);
      auto copy = states.copy_of("alice");
      if (copy) jobs::has_fresh_realtime_percent(*copy);
      ++polls;
    }
  });
  std::thread page([&] {
    while (!done) {
      auto status = jobs::read_process_status(states, "alice");
      EXPECT_TRUE(status.contains("stage"));
      auto mirrored = results.copy_of("a.png");
      EXPECT_TRUE(mirrored.has_value());
      ++reads;
    }
  });

  auto listener = realtime.start_rh_realtime_progress("alice", "t1", feed.url("/ws/t1"));
  ASSERT_TRUE(listener);
  const bool finished = listener->wait_finished(20s);
  // Let the other two overlap the whole feed, then stop them.
  while (polls < 10 || reads < 10) std::this_thread::yield();
  done = true;
  poll_loop.join();
  page.join();

  ASSERT_TRUE(finished) << "the finished message ends the listener";
  EXPECT_EQ(feed.messages_sent(), static_cast<std::size_t>(kMessages + 1));
  auto record = states.copy_of("alice");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->current_node, "n" + std::to_string(kMessages - 1)) << "every realtime update was applied";
  EXPECT_EQ(results.copy_of("a.png")->current_node, record->current_node);
  EXPECT_EQ(jobs::stop_progress_handle(handles, "alice"), listener);
}

}  // namespace
}  // namespace lumidrel::cloud
