// The clipboard import of a picture, timed in process from the bytes the
// clipboard gave to the stored upload and the page's answer (the X transfer
// itself is the toolkit's). Prints timed_runs.hpp's "key value" lines.
//   bench_clipboard_import <png> [runs]
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/files.hpp"
#include "desktop/clipboard_import.hpp"
#include "imaging/image_io.hpp"
#include "timed_runs.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace lumidrel;
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_clipboard_import <png> [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
  imaging::init_imaging();
  const std::string bytes = core::read_file(argv[1]);
  const fs::path uploads = fs::temp_directory_path() / ("clipboard-bench-" + std::to_string(::getpid()));
  const desktop::ClipboardReader reader = [&] {
    return desktop::ClipboardContent{desktop::ClipboardContent::Kind::image, bytes, {}};
  };
  bench::TimedRuns timed;
  imaging::ImportResult last;
  timed.run(runs, [&] { last = desktop::import_clipboard_content(uploads, reader); });
  timed.print();
  if (!last.success || last.items.empty()) {
    std::fprintf(stderr, "import failed: %s\n", last.error.c_str());
    return 1;
  }
  std::printf("size %dx%d\n", last.items[0].width, last.items[0].height);
  std::printf("stored_bytes %ju\n", static_cast<std::uintmax_t>(last.items[0].size));
  fs::remove_all(uploads);
  return 0;
}
