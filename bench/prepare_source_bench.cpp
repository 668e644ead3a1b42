// Times prepare_source_image with ratio keeping on one image file, in
// process, and reports the median and the process's peak resident memory.
// Usage: bench_prepare_source <image> [runs] [ratio] [resolution]
// Output lines are "key value" pairs read by prepare_source_vs_pillow.sh.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "imaging/image_io.hpp"
#include "imaging/source_canvas.hpp"
#include "timed_runs.hpp"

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
  lumidrel::bench::TimedRuns timed;
  lumidrel::imaging::PreparedSourceImage last;
  timed.run(runs, [&] { last = lumidrel::imaging::prepare_source_image(bytes, ratio, resolution, true); });
  timed.print();
  std::printf("canvas %s\n", last.size.c_str());
  std::printf("canvas_png_bytes %zu\n", last.image_bytes.size());
  std::printf("mask_png_bytes %zu\n", last.mask_bytes ? last.mask_bytes->size() : 0);
  return 0;
}
