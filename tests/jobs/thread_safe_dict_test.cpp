/*
 * Tests ProcessStates, a locked map from keys to shared ProcessState records, and BlockingQueue.
 * get, at, setdefault and copy hand back the stored shared pointer, so a change made through
 * modify is seen by every holder. copy_of and snapshot give value copies that stay as they were. A
 * missing key makes at and erase throw, while get and pop give null or the given fallback, and
 * modify returns false without running its function. The queue hands items out in the order they
 * were put, and a timed take on an empty queue gives nothing once its wait ends.
 */
#include "jobs/thread_safe_dict.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "jobs/records.hpp"

namespace lumidrel::jobs {
namespace {

using nlohmann::json;

// A record with only its stage set, so the tests can tell records apart by stage.
ProcessState at_stage(const std::string& stage) {
  ProcessState s;
  s.stage = stage;
  return s;
}

TEST(ThreadSafeDict, GetSharesTheStoredRecord) {
  ProcessStates d;
  d.set("alice", at_stage("queued"));
  auto a = d.get("alice");
  ASSERT_TRUE(a);
  EXPECT_EQ(a, d.at("alice"));  // the same record, not a copy
  d.modify("alice", [](ProcessState& r) { r.stage = "processing"; });
  EXPECT_EQ(a->stage, "processing");
  // A copy taken under the lock does not follow later changes.
  auto snapshot = d.copy_of("alice");
  d.modify("alice", [](ProcessState& r) { r.stage = "done"; });
  EXPECT_EQ(snapshot->stage, "processing");
  EXPECT_FALSE(d.modify("bob", [](ProcessState&) { FAIL() << "ran for a missing key"; }));
}

TEST(ThreadSafeDict, MissingKeysAndDefaults) {
  ProcessStates d({{"x", at_stage("queued")}});
  EXPECT_THROW(d.at("nope"), std::out_of_range);
  EXPECT_THROW(d.erase("nope"), std::out_of_range);
  EXPECT_EQ(d.get("nope"), nullptr);

  auto fallback = std::make_shared<ProcessState>(at_stage("fallback"));
  EXPECT_EQ(d.get("nope", fallback), fallback);
  EXPECT_FALSE(d.contains("nope"));

  auto stored = d.setdefault("y", fallback);
  EXPECT_EQ(stored, fallback);
  EXPECT_EQ(d.setdefault("y", std::make_shared<ProcessState>()), fallback);  // already there

  EXPECT_EQ(d.pop("y"), fallback);
  EXPECT_EQ(d.pop("y"), nullptr);
  EXPECT_EQ(d.keys(), std::vector<std::string>{"x"});
  auto plain = d.copy();
  EXPECT_EQ(plain.at("x"), d.at("x"));  // records still shared
  d.erase("x");
  EXPECT_EQ(d.size(), 0u);
}

TEST(ThreadSafeDict, SnapshotCopiesEveryRecord) {
  ProcessStates d({{"a", at_stage("queued")}, {"b", at_stage("processing")}});
  auto snap = d.snapshot();
  d.modify("a", [](ProcessState& r) { r.stage = "done"; });
  d.erase("b");
  EXPECT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap.at("a").stage, "queued");  // copies, not the shared records
  EXPECT_EQ(snap.at("b").stage, "processing");
}

TEST(BlockingQueue, FirstInFirstOut) {
  BlockingQueue<json> q;
  // Nothing was put, so the take ends empty after its 1 ms wait.
  EXPECT_FALSE(q.take(std::chrono::milliseconds(1)));
  q.put({{"name", "a"}});
  q.put({{"name", "b"}});
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.take()["name"], "a");
  EXPECT_EQ((*q.take(std::chrono::milliseconds(1)))["name"], "b");
}

}  // namespace
}  // namespace lumidrel::jobs
