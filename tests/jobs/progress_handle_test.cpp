/*
 * Tests the per-account registry of realtime progress listeners and the stop signal each handle
 * carries. A handle is stopped when it leaves the registry, through stop_progress_handle or when a
 * newer handle is installed for the same account.
 */
#include "jobs/progress_handle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace lumidrel::jobs {
namespace {

using namespace std::chrono_literals;

TEST(ProgressHandles, StopProgressHandleRemovesAndStops) {
  ProgressHandles handles;
  auto h = std::make_shared<RealtimeProgressHandle>("task-1");
  handles.set("alice", h);
  // The removed handle is returned already stopped, and a second call finds nothing and returns
  // nullptr.
  EXPECT_EQ(stop_progress_handle(handles, "alice"), h);
  EXPECT_TRUE(h->stopped());
  EXPECT_FALSE(handles.contains("alice"));
  EXPECT_EQ(stop_progress_handle(handles, "alice"), nullptr);
}

TEST(ProgressHandles, InstallingAListenerStopsTheAccountsPreviousOne) {
  ProgressHandles handles;
  auto first = std::make_shared<RealtimeProgressHandle>("task-1");
  auto second = std::make_shared<RealtimeProgressHandle>("task-2");
  auto other = std::make_shared<RealtimeProgressHandle>("task-9");
  install_progress_handle(handles, "alice", first);
  install_progress_handle(handles, "bob", other);
  install_progress_handle(handles, "alice", second);
  EXPECT_TRUE(first->stopped());
  EXPECT_FALSE(second->stopped());
  EXPECT_FALSE(other->stopped());
  EXPECT_EQ(handles.get("alice"), second);
  EXPECT_EQ(handles.get("alice")->task_id(), "task-2");
}

TEST(ProgressHandles, StopEndsAWaitAtOnce) {
  RealtimeProgressHandle h("task-1");
  // wait_stopped returns false once its timeout passes, and true as soon as another thread calls
  // stop, well before the 10 second limit.
  EXPECT_FALSE(h.wait_stopped(1ms));
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    h.stop();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(h.wait_stopped(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  stopper.join();
  h.stop();  // a second stop is harmless
  EXPECT_TRUE(h.stopped());
}

}  // namespace
}  // namespace lumidrel::jobs
