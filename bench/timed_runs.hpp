#pragma once
// Timing of repeated in-process runs for the benchmark programs that a
// script compares with a reference program. Each prints "key value" lines
// (read by timed_runs.py): every sample's wall and CPU milliseconds, the
// median, and the process's peak resident memory.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace lumidrel::bench {

class TimedRuns {
 public:
  // Runs fn `runs` times, timing each.
  template <typename Fn>
  void run(int runs, Fn&& fn) {
    for (int i = 0; i < runs; ++i) {
      const double c0 = cpu_ms();
      const auto t0 = std::chrono::steady_clock::now();
      fn();
      const auto t1 = std::chrono::steady_clock::now();
      wall_.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      cpu_.push_back(cpu_ms() - c0);
    }
  }

  void print() const {
    std::vector<double> sorted = wall_;
    std::sort(sorted.begin(), sorted.end());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    for (double v : sorted) std::printf("sample_ms %.1f\n", v);
    for (double v : cpu_) std::printf("cpu_ms %.1f\n", v);
    if (!sorted.empty()) std::printf("median_ms %.1f\n", sorted[sorted.size() / 2]);
    std::printf("peak_rss_kib %ld\n", usage.ru_maxrss);
  }

 private:
  // CPU time of the whole process (every thread): steadier than wall time on
  // a machine that other work shares.
  static double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
  }

  std::vector<double> wall_, cpu_;
};

}  // namespace lumidrel::bench
