#include "jobs/thread_safe_dict.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace lumidrel::jobs {
namespace {

using nlohmann::json;

TEST(ThreadSafeDict, GetSharesTheStoredRecord) {
  RecordDict d;
  d.set("alice", json{{"stage", "queued"}});
  auto a = d.get("alice");
  ASSERT_TRUE(a);
  EXPECT_EQ(a, d.at("alice"));  // the same record, not a copy
  d.modify("alice", [](json& r) { r["stage"] = "processing"; });
  EXPECT_EQ((*a)["stage"], "processing");
  // A copy taken under the lock does not follow later changes.
  auto snapshot = d.copy_of("alice");
  d.modify("alice", [](json& r) { r["stage"] = "done"; });
  EXPECT_EQ((*snapshot)["stage"], "processing");
  EXPECT_FALSE(d.modify("bob", [](json&) { FAIL() << "ran for a missing key"; }));
}

TEST(ThreadSafeDict, MissingKeysAndDefaults) {
  RecordDict d({{"x", json{{"n", 1}}}});
  EXPECT_THROW(d.at("nope"), std::out_of_range);
  EXPECT_THROW(d.erase("nope"), std::out_of_range);
  EXPECT_EQ(d.get("nope"), nullptr);

  auto fallback = std::make_shared<json>(json{{"n", 9}});
  EXPECT_EQ(d.get("nope", fallback), fallback);
  EXPECT_FALSE(d.contains("nope"));

  auto stored = d.setdefault("y", fallback);
  EXPECT_EQ(stored, fallback);
  EXPECT_EQ(d.setdefault("y", std::make_shared<json>()), fallback);  // already there

  EXPECT_EQ(d.pop("y"), fallback);
  EXPECT_EQ(d.pop("y"), nullptr);
  EXPECT_EQ(d.keys(), std::vector<std::string>{"x"});
  auto plain = d.copy();
  EXPECT_EQ(plain.at("x"), d.at("x"));  // records still shared
  d.erase("x");
  EXPECT_EQ(d.size(), 0u);
}

TEST(ThreadSafeDict, SnapshotCopiesEveryRecord) {
  RecordDict d({{"a", json{{"n", 1}}}, {"b", json{{"n", 2}}}});
  auto snap = d.snapshot();
  d.modify("a", [](json& r) { r["n"] = 10; });
  d.erase("b");
  EXPECT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap.at("a")["n"], 1);  // copies, not the shared records
  EXPECT_EQ(snap.at("b")["n"], 2);
}

TEST(ThreadSafeDict, UpdateValueCreatesMergesAndReturnsACopy) {
  RecordDict d;
  auto merged = d.update_value("job", {{"stage", "queued"}, {"percent", -1}});
  EXPECT_EQ(merged, (json{{"stage", "queued"}, {"percent", -1}}));
  merged = d.update_value("job", {{"percent", 12.5}, {"message", "处理中"}});
  EXPECT_EQ(merged, (json{{"stage", "queued"}, {"percent", 12.5}, {"message", "处理中"}}));

  d.update_value("job", {{"stage", "done"}});
  EXPECT_EQ(merged["stage"], "queued");  // the copy handed out earlier is unaffected
  EXPECT_EQ((*d.at("job"))["stage"], "done");
}

TEST(BlockingQueue, FirstInFirstOut) {
  BlockingQueue<json> q;
  EXPECT_FALSE(q.take(std::chrono::milliseconds(1)));
  q.put({{"name", "a"}});
  q.put({{"name", "b"}});
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.take()["name"], "a");
  EXPECT_EQ((*q.take(std::chrono::milliseconds(1)))["name"], "b");
}

}  // namespace
}  // namespace lumidrel::jobs
