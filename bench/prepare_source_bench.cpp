// Times prepare_source_image with ratio keeping on one image file, in
// process, and reports the median and the process's peak resident memory.
// Usage: bench_prepare_source <image> [runs] [ratio] [resolution]
// Output lines are "key value" pairs read by prepare_source_vs_pillow.sh.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imaging/image_io.hpp"
#include "imaging/source_canvas.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <image> [runs] [ratio] [resolution]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
  const std::string ratio = argc > 3 ? argv[3] : "3:2";
  const std::string resolution = argc > 4 ? argv[4] : "2k";
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }

  lumidrel::imaging::init_imaging();
  // CPU time of the whole process (every thread) per run: steadier than wall
  // time on a machine that other work shares.
  auto cpu_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
  };
  std::vector<double> ms, cpu;
  lumidrel::imaging::PreparedSourceImage last;
  for (int i = 0; i < runs; ++i) {
    const double c0 = cpu_ms();
    auto t0 = std::chrono::steady_clock::now();
    last = lumidrel::imaging::prepare_source_image(bytes, ratio, resolution, true);
    auto t1 = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    cpu.push_back(cpu_ms() - c0);
  }
  std::sort(ms.begin(), ms.end());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  for (double v : ms) std::printf("sample_ms %.1f\n", v);
  for (double v : cpu) std::printf("cpu_ms %.1f\n", v);
  std::printf("median_ms %.1f\n", ms[ms.size() / 2]);
  std::printf("peak_rss_kib %ld\n", usage.ru_maxrss);
  std::printf("canvas %s\n", last.size.c_str());
  std::printf("canvas_png_bytes %zu\n", last.image_bytes.size());
  std::printf("mask_png_bytes %zu\n", last.mask_bytes ? last.mask_bytes->size() : 0);
  return 0;
}
