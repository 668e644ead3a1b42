// Times the two heavy operations on stored image files, in process, and
// reports the median and the process's peak resident memory:
//   bench_image_files recompress <oversized image> [runs]
//     recompress_oversized_image to the upload limit (5 MiB)
//   bench_image_files rotate <image> [runs]
//     rotate_stored_images by 90 degrees of a copy in a temporary store
// Output lines are "key value" pairs read by image_files_vs_pillow.sh.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "imaging/image_import.hpp"
#include "imaging/image_io.hpp"
#include "imaging/rotation.hpp"
#include "storage/file_store.hpp"
#include "timed_runs.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s recompress|rotate <image> [runs]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path input = argv[2];
  const int runs = argc > 3 ? std::stoi(argv[3]) : 5;
  if (!fs::is_regular_file(input)) {
    std::fprintf(stderr, "cannot read %s\n", input.c_str());
    return 2;
  }
  lumidrel::imaging::init_imaging();

  std::function<std::string()> run;
  fs::path store_dir;
  if (mode == "recompress") {
    run = [&] {
      auto out = lumidrel::imaging::recompress_oversized_image(input, lumidrel::imaging::MAX_IMAGE_BYTES);
      return std::to_string(out.width) + "x" + std::to_string(out.height) + "\nresult_bytes " +
             std::to_string(out.jpeg.size());
    };
  } else if (mode == "rotate") {
    store_dir = fs::temp_directory_path() / ("bench-rotate-" + std::to_string(::getpid()));
    fs::create_directories(store_dir);
    const std::string name = "source" + input.extension().string();
    fs::copy_file(input, store_dir / name, fs::copy_options::overwrite_existing);
    run = [&, name] {
      lumidrel::storage::FileStore store(store_dir);
      auto copies = lumidrel::imaging::rotate_stored_images(store, {{"original", name}}, 90);
      const auto& copy = copies.front().second;
      const auto path = store_dir / copy.filename;
      std::string out = std::to_string(copy.width) + "x" + std::to_string(copy.height) + "\nresult_bytes " +
                        std::to_string(fs::file_size(path));
      fs::remove(path);
      return out;
    };
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }

  lumidrel::bench::TimedRuns timed;
  std::string last;
  timed.run(runs, [&] { last = run(); });
  if (!store_dir.empty()) fs::remove_all(store_dir);
  timed.print();
  std::printf("result_size %s\n", last.c_str());
  return 0;
}
