/*
 * Implements the rounding, clock and progress helpers. progress_percent rounds through
 * round_half_even, and the time helpers read the system clock on each call.
 */
#include "core/numbers.hpp"

#include <chrono>
#include <cmath>
#include <ctime>

namespace lumidrel::core {

// std::nearbyint follows the current floating-point rounding mode, whose default sends halves to
// the even neighbour (2.5 -> 2, 3.5 -> 4).
std::int64_t round_half_even(double value) { return static_cast<std::int64_t>(std::nearbyint(value)); }

std::string local_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

double now_epoch() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::int64_t elapsed_whole_seconds(double start, double end) {
  double d = end - start;
  // The negated test also catches NaN, so a reversed or unknown interval gives 0 instead of
  // casting NaN.
  if (!(d > 0)) return 0;
  return static_cast<std::int64_t>(std::floor(d));
}

double progress_percent(double value) {
  // Callers pass -1 for "indeterminate"; a value further below cannot mean
  // anything else.
  if (std::isnan(value) || value < 0) return -1;
  if (value > 100) value = 100;
  // Rounding happens in tenths: 12.25 becomes 122.5, then 122, then 12.2.
  return static_cast<double>(round_half_even(value * 10)) / 10.0;
}

}  // namespace lumidrel::core
