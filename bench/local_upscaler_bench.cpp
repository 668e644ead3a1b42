// What our wrapper around upscayl-bin costs: for a 128 × 128 illustration
// at 4× and at 8×, the program's own run (started bare: posix_spawn, output
// to /dev/null, a blocking waitpid) alternates with the same run through the
// batch path of the local upscaler (spawn, the error-stream reader, the
// cancel checks, and at 8× the Lanczos enlargement and the PNG write). The
// difference of the medians is what the wrapper adds; its share is of the
// wrapped run's median. The enlargement with its PNG write is also timed
// alone, in process, on the model's own 512 × 512 result.
//
// Usage: bench_local_upscaler [runs] [build_dir]
// Prints "key value" lines per factor.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cloud/local_upscaler.hpp"
#include "core/files.hpp"
#include "imaging/image_io.hpp"
#include "jobs/batch.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using lumidrel::cloud::LocalUpscaler;
using vips::VImage;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Flat colours with dark outlines and a soft gradient: what the model is for.
std::string illustration_png() {
  const VImage xy = VImage::xyz(128, 128);
  const VImage x = xy[0], y = xy[1];
  const VImage circle = (x - 60).pow(2) + (y - 64).pow(2);
  const VImage sky = VImage::black(128, 128).new_from_image({90.0, 160.0, 230.0}) + (y * 0.5);
  VImage img = (circle < 38 * 38).ifthenelse(std::vector<double>{250, 210, 60}, sky.cast(VIPS_FORMAT_UCHAR));
  img = ((circle >= 38 * 38) & (circle < 42 * 42)).ifthenelse(std::vector<double>{30, 30, 40}, img);
  img = ((x > 96) & (y > 80)).ifthenelse(std::vector<double>{220, 80, 120}, img);
  img = ((x > 94) & (x <= 96) & (y > 78)).ifthenelse(std::vector<double>{30, 30, 40}, img);
  return lumidrel::imaging::encode_png(img.cast(VIPS_FORMAT_UCHAR).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)));
}

// The program alone, as bare as a start can be.
double bare_run_ms(const std::vector<std::string>& command) {
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = ms_since(t0);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(2);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::stoi(argv[1]) : 5;
  const fs::path build_dir = argc > 2 ? fs::path(argv[2]) : fs::path(LUMIDREL_BUILD_DIR_DEFAULT);
  lumidrel::imaging::init_imaging();

  const fs::path work = fs::temp_directory_path() / ("bench-local-upscaler-" + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path input = work / "illustration.png";
  lumidrel::core::write_file_atomic(input, illustration_png());

  lumidrel::config::Paths paths;
  paths.base_dir = work;
  paths.resource_dir = build_dir;
  paths.upload_dir = work;
  const auto upscaler_paths = lumidrel::cloud::resolve_cartoon_upscaler_paths(paths);
  if (!fs::exists(upscaler_paths.program)) {
    std::fprintf(stderr, "no local upscaler under %s\n", build_dir.c_str());
    return 2;
  }
  lumidrel::storage::Database db(work / "data.db");
  db.init_db();
  lumidrel::jobs::CartoonJobs cartoon_jobs;
  lumidrel::jobs::BatchItems results;
  LocalUpscaler upscaler(paths, lumidrel::config::Timings{}, cartoon_jobs, results,
                         lumidrel::storage::ProcessHistory(db), lumidrel::storage::AuditLog(work, db));
  const std::string key = "bench.png";

  std::printf("program %s\nruns %d\n", upscaler_paths.program.c_str(), runs);
  for (int factor : {4, 8}) {
    const fs::path bare_out = work / "bare.png";
    const fs::path wrapped_out = work / "wrapped.png";
    const std::vector<std::string> command = {
        upscaler_paths.program.string(), "-i", input.string(), "-o", bare_out.string(), "-m",
        upscaler_paths.model_dir.string(), "-n", upscaler_paths.model_name, "-s", "4", "-f", "png"};
    std::vector<double> bare, wrapped, paired;
    // One unmeasured run of each warms the file cache and the shader cache.
    bare_run_ms(command);
    for (int i = -1; i < runs; ++i) {
      lumidrel::jobs::BatchQueueItem item;
      item.account = "bench";
      item.filename = key;
      item.tool = "cartoon_upscale";
      lumidrel::jobs::ProcessQueue queue;
      lumidrel::jobs::enqueue_batch_item(results, queue, item, 0);
      lumidrel::jobs::begin_batch_item(results, key, "bench");
      const auto t0 = std::chrono::steady_clock::now();
      upscaler.batch_cartoon_upscale(input, wrapped_out, factor, key, "bench");
      const double w = ms_since(t0);
      if (i < 0) continue;
      const double b = bare_run_ms(command);
      wrapped.push_back(w);
      bare.push_back(b);
      paired.push_back(w - b);
    }
    const auto result = lumidrel::imaging::open_image_file(wrapped_out);

    // The enlargement with its PNG write alone, on the model's own result.
    std::vector<double> enlarge;
    if (factor > 4) {
      for (int i = 0; i < std::max(runs, 5); ++i) {
        fs::copy_file(bare_out, work / "enlarge.png", fs::copy_options::overwrite_existing);
        const auto t0 = std::chrono::steady_clock::now();
        lumidrel::cloud::enlarge_model_result(work / "enlarge.png", factor);
        enlarge.push_back(ms_since(t0));
      }
    }

    const double model_ms = median(bare);
    const double wrapped_ms = median(wrapped);
    const double added_ms = wrapped_ms - model_ms;
    std::printf("factor %d\n", factor);
    std::printf("  result %dx%d\n", result.width(), result.height());
    std::printf("  model_median_ms %.1f\n", model_ms);
    std::printf("  wrapped_median_ms %.1f\n", wrapped_ms);
    std::printf("  wrapper_added_ms %.1f\n", added_ms);
    std::printf("  wrapper_added_paired_median_ms %.1f\n", median(paired));
    std::printf("  wrapper_share_percent %.2f\n", 100.0 * added_ms / wrapped_ms);
    if (!enlarge.empty()) std::printf("  enlarge_and_png_write_median_ms %.1f\n", median(enlarge));
  }
  fs::remove_all(work);
  return 0;
}
