// Hammers the shared primitives from many threads; built a second time under
// ThreadSanitizer (LUMIDREL_TSAN) to catch data races, and runs under ASan in
// the sanitizer build of the unit tests.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/rate_limiter.hpp"
#include "jobs/thread_safe_dict.hpp"

namespace lumidrel::jobs {
namespace {

using nlohmann::json;

TEST(PrimitivesConcurrency, NoLostUpdateInASharedDict) {
  RecordDict states;
  constexpr int kThreads = 8, kRounds = 2000;
  std::atomic<bool> done{false};
  // Readers copy records and walk the keys while writers change them.
  std::thread reader([&] {
    while (!done) {
      for (const auto& k : states.keys()) {
        if (auto copy = states.copy_of(k)) {
          EXPECT_TRUE(copy->is_object());
        }
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const std::string own = "t" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        states.setdefault("shared", std::make_shared<json>(json{{"count", 0}}));
        states.modify("shared", [](json& r) { r["count"] = r["count"].get<int>() + 1; });
        states.update_value("merged", {{own, i}});
        states.update_value(own, {{"i", i}});
        if (i % 50 == 0) states.pop("t" + std::to_string((t + 1) % kThreads));
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();

  EXPECT_EQ((*states.copy_of("shared"))["count"], kThreads * kRounds);
  auto merged = *states.copy_of("merged");
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(merged["t" + std::to_string(t)], kRounds - 1);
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
