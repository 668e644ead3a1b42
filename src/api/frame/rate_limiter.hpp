#pragma once
// Sliding-window rate limits per client: the limiter, the registry that hands
// out one limiter per name (routes that name the same limiter share its window),
// and the check the API frame's rate_limit guard calls on each request.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "config/config.hpp"

namespace lumidrel::api {

// Seconds of a monotonic clock; replaceable so tests can move time by hand.
using MonotonicClock = std::function<double()>;
double monotonic_seconds();

class RateLimiter {
 public:
  struct Decision {
    bool allowed;
    int wait_seconds;  // 0 when allowed, else at least 1
  };

  explicit RateLimiter(int max_requests, int window_seconds = config::RATE_LIMIT_WINDOW_SECONDS,
                       MonotonicClock clock = monotonic_seconds);

  // Admits the key and records the request, or refuses it (recording nothing)
  // with the whole seconds to wait; check and record happen atomically.
  Decision is_allowed(const std::string& key);
  // Drops every key whose requests all lie outside the window; returns how many.
  std::size_t cleanup();

  int max_requests() const { return max_requests_; }
  int window_seconds() const { return window_seconds_; }
  std::size_t tracked_keys() const;

 private:
  const int max_requests_;
  const int window_seconds_;
  MonotonicClock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::deque<double>> store_;  // oldest first
};

// One limiter per name, with a timer thread that cleans every limiter at a
// fixed interval so memory follows the clients seen in the last window.
class RateLimiterRegistry {
 public:
  explicit RateLimiterRegistry(std::chrono::milliseconds cleanup_interval = std::chrono::minutes(5),
                               MonotonicClock clock = monotonic_seconds);
  ~RateLimiterRegistry();
  RateLimiterRegistry(const RateLimiterRegistry&) = delete;
  RateLimiterRegistry& operator=(const RateLimiterRegistry&) = delete;

  // The limiter registered under the name; the first call creates it with the
  // given budget, later calls return the same limiter whatever budget they pass.
  RateLimiter& get_limiter(const std::string& name, int max_requests);
  void cleanup_all();

 private:
  void cleanup_loop();

  std::chrono::milliseconds interval_;
  MonotonicClock clock_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<RateLimiter>, std::less<>> limiters_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread cleaner_;
};

// The decision the API frame asks for: nothing when the request may go on,
// else the seconds to wait. DISABLE_RATE_LIMIT is looked up on every call, so
// switching it while the server runs takes effect on the next request. A
// client without a known peer address counts as "unknown".
using RateLimitCheckFn =
    std::function<std::optional<int>(const std::string& limiter, int budget, const std::string& client)>;
RateLimitCheckFn make_rate_limit_check(RateLimiterRegistry& registry, platform::EnvLookup env);

}  // namespace lumidrel::api
