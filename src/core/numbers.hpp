#pragma once
// The program's one way each to round, tell the time and express progress.
#include <cstdint>
#include <string>

namespace lumidrel::core {

// Rounds to the nearest integer; exact halves go to the even neighbour.
std::int64_t round_half_even(double value);
// Seconds since the epoch, with a fraction.
double now_epoch();
// The local time now as "%Y-%m-%d %H:%M:%S", the form every stored time text
// of ours takes (audit lines, key entries).
std::string local_time_text();
// Whole seconds between two epoch times, rounded down and never negative.
std::int64_t elapsed_whole_seconds(double start, double end);
// A percentage as records store it: -1 (indeterminate) for anything below 0
// or not a number, else clamped to 0..100 and rounded to one decimal.
double progress_percent(double value);

}  // namespace lumidrel::core
