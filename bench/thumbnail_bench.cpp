// Times the workspace's result preview (the 160-pixel JPEG made when no
// cached one exists) on one image file, in process, and reports the median
// and the process's peak resident memory.
// Usage: bench_thumbnail <image> [runs]
// Output lines are "key value" pairs read by thumbnail_vs_pillow.sh.
#include <cstdio>
#include <string>

#include "imaging/image_io.hpp"
#include "imaging/result_store.hpp"
#include "timed_runs.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <image> [runs]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
  lumidrel::imaging::init_imaging();
  lumidrel::bench::TimedRuns timed;
  std::optional<std::string> last;
  timed.run(runs, [&] { last = lumidrel::imaging::make_thumbnail_jpeg_file(argv[1]); });
  if (!last) {
    std::fprintf(stderr, "no preview of %s\n", argv[1]);
    return 1;
  }
  timed.print();
  const vips::VImage preview = vips::VImage::new_from_buffer(*last, "");
  std::printf("size %dx%d\n", preview.width(), preview.height());
  std::printf("jpeg_bytes %zu\n", last->size());
  return 0;
}
