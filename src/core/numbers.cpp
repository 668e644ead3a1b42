#include "core/numbers.hpp"

#include <chrono>
#include <cmath>

namespace lumidrel::core {

std::int64_t round_half_even(double value) { return static_cast<std::int64_t>(std::nearbyint(value)); }

double now_epoch() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::int64_t elapsed_whole_seconds(double start, double end) {
  double d = end - start;
  if (!(d > 0)) return 0;
  return static_cast<std::int64_t>(std::floor(d));
}

double progress_percent(double value) {
  if (value == -1 || std::isnan(value)) return -1;
  if (value < 0) value = 0;
  if (value > 100) value = 100;
  return static_cast<double>(round_half_even(value * 10)) / 10.0;
}

}  // namespace lumidrel::core
