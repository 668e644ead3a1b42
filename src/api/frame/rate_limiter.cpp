/*
 * Implements per-key sliding-window limits, a registry of named limiters, and the check closure
 * that the rate_limit guard calls. Each limiter keeps a deque of admission times per key, oldest
 * first. is_allowed trims times that have left the window before counting. cleanup drops keys with
 * no recent times. The registry's thread, started by the first get_limiter call, sweeps every
 * limiter at each interval until the destructor stops it.
 */
#include "api/frame/rate_limiter.hpp"

namespace lumidrel::api {

double monotonic_seconds() {
  using namespace std::chrono;
  // steady_clock cannot jump when the wall clock is changed, so the window widths stay true.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

RateLimiter::RateLimiter(int max_requests, int window_seconds, MonotonicClock clock)
    : max_requests_(max_requests), window_seconds_(window_seconds), clock_(std::move(clock)) {}

RateLimiter::Decision RateLimiter::is_allowed(const std::string& key) {
  const double now = clock_();
  const double horizon = now - window_seconds_;
  std::lock_guard lk(mu_);
  // operator[] creates an empty deque for a new key, which then counts zero requests.
  auto& times = store_[key];
  while (!times.empty() && times.front() <= horizon) times.pop_front();
  // Example with a budget of 3 and a window of 60: times 10, 20 and 30 at now=40 leave the horizon
  // at -20, so nothing is trimmed and 3 >= 3 refuses. The wait is int(10+60-40)+1 = 31.
  if (static_cast<int>(times.size()) >= max_requests_) {
    // Whole seconds until the oldest request leaves the window, plus one so a
    // client that waits exactly this long is admitted.
    int wait = static_cast<int>(times.front() + window_seconds_ - now) + 1;
    return {false, wait < 1 ? 1 : wait};
  }
  // Only admissions are recorded, so a refused client retrying does not push its own wait further
  // out.
  times.push_back(now);
  return {true, 0};
}

std::size_t RateLimiter::cleanup() {
  const double horizon = clock_() - window_seconds_;
  std::lock_guard lk(mu_);
  std::size_t removed = 0;
  for (auto it = store_.begin(); it != store_.end();) {
    // Times are kept oldest first, so the newest one decides.
    if (it->second.empty() || it->second.back() <= horizon) {
      // erase returns the next iterator, which keeps the loop valid while entries are removed.
      it = store_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

std::size_t RateLimiter::tracked_keys() const {
  std::lock_guard lk(mu_);
  return store_.size();
}

RateLimiterRegistry::RateLimiterRegistry(std::chrono::milliseconds cleanup_interval, MonotonicClock clock)
    : interval_(cleanup_interval), clock_(std::move(clock)) {}

RateLimiterRegistry::~RateLimiterRegistry() {
  {
    std::lock_guard lk(mu_);
    // The flag is set under the mutex so the cleaner cannot check its predicate and then miss the
    // notification.
    stopping_ = true;
  }
  cv_.notify_all();
  // The thread is not joinable when no limiter was ever requested, because it starts lazily.
  if (cleaner_.joinable()) cleaner_.join();
}

RateLimiter& RateLimiterRegistry::get_limiter(const std::string& name, int max_requests) {
  std::lock_guard lk(mu_);
  auto it = limiters_.find(name);
  // An existing limiter is returned whatever max_requests is passed.
  if (it != limiters_.end()) return *it->second;
  auto& limiter =
      *limiters_.emplace(name, std::make_unique<RateLimiter>(max_requests, config::RATE_LIMIT_WINDOW_SECONDS, clock_))
           .first->second;
  // One timer serves every limiter; it starts with the first one.
  if (!cleaner_.joinable()) cleaner_ = std::thread([this] { cleanup_loop(); });
  return limiter;
}

void RateLimiterRegistry::cleanup_all() {
  std::lock_guard lk(mu_);
  for (auto& kv : limiters_) kv.second->cleanup();
}

void RateLimiterRegistry::cleanup_loop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    // The predicate form ends the wait at once on stopping_. The sweep below runs holding mu_, so
    // get_limiter blocks during a sweep.
    if (cv_.wait_for(lk, interval_, [this] { return stopping_; })) break;
    for (auto& kv : limiters_) kv.second->cleanup();
  }
}

RateLimitCheckFn make_rate_limit_check(RateLimiterRegistry& registry, platform::EnvLookup env) {
  return [&registry, env = std::move(env)](const std::string& limiter, int budget,
                                           const std::string& client) -> std::optional<int> {
    if (config::rate_limit_disabled(env)) return std::nullopt;
    // Every client without an address shares the single "unknown" key and therefore one budget.
    auto decision = registry.get_limiter(limiter, budget).is_allowed(client.empty() ? "unknown" : client);
    if (decision.allowed) return std::nullopt;
    return decision.wait_seconds;
  };
}

}  // namespace lumidrel::api
