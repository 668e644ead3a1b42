/*
 * Drives the sliding-window limiter with a fake clock that the tests set by hand, so window expiry
 * and the rounding of wait times are checked without sleeping. It also checks that cleanup drops
 * idle clients, that the registry hands out one limiter per name and sweeps them on a timer, and
 * that the check function reads the disable switch from an environment map on every call.
 */
#include "api/frame/rate_limiter.hpp"

#include <gtest/gtest.h>

#include "support/env_map.hpp"

namespace lumidrel::api {
namespace {

// Time source moved by hand; fn() returns a callable that captures this, so the FakeClock must
// outlive any limiter or registry given it.
struct FakeClock {
  double now = 1000.0;
  MonotonicClock fn() {
    return [this] { return now; };
  }
};

TEST(RateLimiter, SixthRequestInTheWindowWaitsUntilTheOldestExpires) {
  FakeClock clock;
  RateLimiter limiter(5, 60, clock.fn());
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(limiter.is_allowed("10.0.0.1").allowed) << i;
    clock.now += 0.5;
  }
  // Oldest admitted at 1000.0, now 1002.5: 57.5 s left, reported as 58.
  auto refused = limiter.is_allowed("10.0.0.1");
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.wait_seconds, 58);
  EXPECT_TRUE(limiter.is_allowed("10.0.0.2").allowed);  // every client has its own window

  clock.now = 1059.9;
  refused = limiter.is_allowed("10.0.0.1");
  EXPECT_FALSE(refused.allowed);
  // At 1059.9 only 0.1 s remains, yet the wait is reported as 1, never 0.
  EXPECT_EQ(refused.wait_seconds, 1);
  clock.now = 1060.0;  // the first request leaves the window; refusals recorded nothing
  EXPECT_TRUE(limiter.is_allowed("10.0.0.1").allowed);
  // The re-admitted request fills the fifth slot again (1000.5 to 1002.0 plus 1060.0), so the next
  // one in the same instant is refused.
  EXPECT_FALSE(limiter.is_allowed("10.0.0.1").allowed);
}

TEST(RateLimiter, WaitStaysWithinOneToSixtySeconds) {
  FakeClock clock;
  RateLimiter limiter(1, 60, clock.fn());
  ASSERT_TRUE(limiter.is_allowed("k").allowed);
  for (double dt : {1e-6, 0.4, 30.0, 59.99}) {
    clock.now = 1000.0 + dt;
    auto d = limiter.is_allowed("k");
    EXPECT_FALSE(d.allowed);
    EXPECT_GE(d.wait_seconds, 1) << dt;
    EXPECT_LE(d.wait_seconds, 60) << dt;
  }
}

TEST(RateLimiter, CleanupDropsOnlyClientsWithNothingInTheWindow) {
  FakeClock clock;
  RateLimiter limiter(5, 60, clock.fn());
  limiter.is_allowed("old");
  clock.now += 30;
  limiter.is_allowed("recent");
  clock.now += 40;  // "old" is 70 s back, "recent" 40 s
  // With a 60 s window, the key at 1000 is 70 s back and is dropped, while the key at 1030 stays:
  // one removal, one key left.
  EXPECT_EQ(limiter.cleanup(), 1u);
  EXPECT_EQ(limiter.tracked_keys(), 1u);
}

TEST(RateLimiterRegistry, OneLimiterPerNameWhateverTheLaterBudget) {
  RateLimiterRegistry registry;
  auto& login = registry.get_limiter("login", 5);
  EXPECT_EQ(&registry.get_limiter("login", 100), &login);
  EXPECT_EQ(login.max_requests(), 5);
  EXPECT_NE(&registry.get_limiter("upload", 20), &login);
}

TEST(RateLimiterRegistry, TimerCleansLimiters) {
  FakeClock clock;
  RateLimiterRegistry registry(std::chrono::milliseconds(5), clock.fn());
  auto& l = registry.get_limiter("upload", 20);
  l.is_allowed("a");
  clock.now += 61;
  // Polls up to 400 times 5 ms for the background timer; the clock already sits past the window,
  // so one sweep empties the key.
  for (int i = 0; i < 400 && l.tracked_keys() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(l.tracked_keys(), 0u);
}

TEST(RateLimitCheck, ReadsDisableRateLimitOnEveryRequest) {
  RateLimiterRegistry registry;
  testing::EnvMap env;
  auto check = make_rate_limit_check(registry, env);
  EXPECT_FALSE(check("process", 1, "1.2.3.4"));
  EXPECT_TRUE(check("process", 1, "1.2.3.4"));
  env["DISABLE_RATE_LIMIT"] = "1";
  EXPECT_FALSE(check("process", 1, "1.2.3.4"));
  env["DISABLE_RATE_LIMIT"] = "true";  // only "1" switches limiting off
  EXPECT_TRUE(check("process", 1, "1.2.3.4"));

  // Requests without a known peer share the "unknown" key.
  EXPECT_FALSE(check("process", 1, ""));
  EXPECT_TRUE(check("process", 1, ""));
  EXPECT_FALSE(registry.get_limiter("process", 1).is_allowed("unknown").allowed);
}

}  // namespace
}  // namespace lumidrel::api
