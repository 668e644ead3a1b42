// Times masked repaint in process and reports the median and the process's
// peak resident memory:
//   bench_repaint composite <result> <main> <mask> <out.png> [runs]
//     rh_ai_image_composite_mask: automatic feather, direction both,
//     expansion 8, saved as PNG
//   bench_repaint preview <result> <main> <mask> [runs] [warm|cold]
//     rh_ai_image_recomposite at a 900-px long edge from a temporary uploads
//     folder holding the three and a sidecar. warm: one source cache, filled
//     before timing, while the feather moves as under a slider (4, 5, … 12);
//     cold: no cache, every run decodes the three files
//   bench_repaint score <result> <main> <mask> [runs]
//     rh_ai_image_mask_change_score at 720 px
// Output lines are "key value" pairs read by repaint_vs_pillow.sh.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "imaging/image_io.hpp"
#include "imaging/mask_compositing.hpp"
#include "storage/file_store.hpp"
#include "timed_runs.hpp"

namespace fs = std::filesystem;
namespace im = lumidrel::imaging;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s composite|preview|score <result> <main> <mask> ...\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path result = argv[2];
  const fs::path main_image = argv[3];
  const fs::path mask = argv[4];
  for (const auto& p : {result, main_image, mask}) {
    if (!fs::is_regular_file(p)) {
      std::fprintf(stderr, "cannot read %s\n", p.c_str());
      return 2;
    }
  }
  im::init_imaging();

  lumidrel::bench::TimedRuns timed;
  std::string last;
  if (mode == "composite") {
    if (argc < 6) return 2;
    const fs::path out = argv[5];
    const int runs = argc > 6 ? std::stoi(argv[6]) : 3;
    timed.run(runs, [&] {
      im::rh_ai_image_composite_mask(result, main_image, mask, out, std::nullopt, im::FeatherDirection::both, 8);
    });
    last = std::to_string(fs::file_size(out));
    std::printf("result_bytes %s\n", last.c_str());
  } else if (mode == "preview") {
    const int runs = argc > 5 ? std::stoi(argv[5]) : 10;
    const bool warm = argc <= 6 || std::string(argv[6]) != "cold";
    const fs::path folder = fs::temp_directory_path() / ("bench-repaint-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string name = "rh_ai_bench_0_0" + result.extension().string();
    fs::copy_file(result, folder / name);
    fs::copy_file(main_image, folder / ("main" + main_image.extension().string()));
    fs::copy_file(mask, folder / ("mask" + mask.extension().string()));
    lumidrel::storage::FileStore uploads(folder);
    im::rh_ai_image_write_mask_sidecar(uploads, name, folder / ("main" + main_image.extension().string()),
                                       folder / ("mask" + mask.extension().string()));
    std::optional<im::RecompositeSourceCache> cache;
    if (warm) cache.emplace();
    im::RecompositeSourceCache* shared = warm ? &*cache : nullptr;
    auto preview = [&](int feather) {
      auto image = im::rh_ai_image_recomposite(uploads, name, feather, im::FeatherDirection::both, 900, 8, shared);
      if (!image) {
        std::fprintf(stderr, "no preview\n");
        std::exit(1);
      }
      last = std::to_string(image->width()) + "x" + std::to_string(image->height());
    };
    if (warm) preview(4);
    int feather = 4;
    timed.run(runs, [&] {
      preview(feather);
      feather = feather == 12 ? 4 : feather + 1;
    });
    fs::remove_all(folder);
    std::printf("result_size %s\n", last.c_str());
  } else if (mode == "score") {
    const int runs = argc > 5 ? std::stoi(argv[5]) : 5;
    std::optional<double> score;
    timed.run(runs, [&] { score = im::rh_ai_image_mask_change_score(result, main_image, mask); });
    std::printf("score %s\n", score ? std::to_string(*score).c_str() : "none");
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  timed.print();
  return 0;
}
