// What our wrapper around upscayl-bin costs, for a 128 × 128 illustration at
// 4× and at 8×. On a shared CPU-only machine the model's own run takes many
// seconds and drifts by more than the wrapper's whole cost, so the wrapper is
// measured by its parts instead of as a difference of two model runs:
//   - the model: the program's run started bare (posix_spawn, output to
//     /dev/null, a blocking waitpid), alternating with the same run through
//     the upscaler's batch path (both medians are printed, with the CPU time
//     of the program and of our process during the wrapped runs);
//   - the wrapper's fixed cost (spawn with its checks, the error-stream
//     reader thread, the exit and cancel polling): the same two ways of
//     running on a stand-in program that only copies its input, many times
//     alternating, as the median of the paired differences;
//   - the enlargement beyond 4× with its PNG write, timed alone in process on
//     the model's own 512 × 512 result.
// The wrapper's share is (fixed cost + enlargement) of the bare model run plus
// that.
//
// Usage: bench_local_upscaler [runs] [build_dir]
// Prints "key value" lines per factor.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cloud/local_upscaler.hpp"
#include "core/files.hpp"
#include "imaging/image_encode.hpp"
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

double cpu_ms(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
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
  return lumidrel::imaging::encode_png(
      img.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)));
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

// A batch item's record for each wrapped run, as the worker leaves it.
void begin_item(lumidrel::jobs::BatchItems& results, const std::string& key) {
  lumidrel::jobs::BatchQueueItem item;
  item.account = "bench";
  item.filename = key;
  item.tool = "cartoon_upscale";
  lumidrel::jobs::ProcessQueue queue;
  lumidrel::jobs::enqueue_batch_item(results, queue, item, 0);
  lumidrel::jobs::begin_batch_item(results, key, "bench");
}

std::vector<std::string> command_of(const lumidrel::cloud::CartoonUpscalerPaths& upscaler, const fs::path& input,
                                    const fs::path& output) {
  return {upscaler.program.string(),
          "-i",
          input.string(),
          "-o",
          output.string(),
          "-m",
          upscaler.model_dir.string(),
          "-n",
          upscaler.model_name,
          "-s",
          "4",
          "-f",
          "png"};
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
  const auto real = lumidrel::cloud::resolve_cartoon_upscaler_paths(paths);
  if (!fs::exists(real.program)) {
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

  // The wrapper's fixed cost, on a stand-in that copies its input (-i in -o out).
  const fs::path stand_in_dir = work / "stand_in";
  fs::create_directories(stand_in_dir / "local_upscaler/models");
  lumidrel::core::write_file_atomic(stand_in_dir / "local_upscaler/upscayl-bin", "#!/bin/sh\nexec cp \"$2\" \"$4\"\n",
                                    0755);
  lumidrel::core::write_file_atomic(stand_in_dir / "local_upscaler/models/digital-art-4x.bin", "");
  lumidrel::core::write_file_atomic(stand_in_dir / "local_upscaler/models/digital-art-4x.param", "");
  lumidrel::config::Paths stand_in_paths = paths;
  stand_in_paths.resource_dir = stand_in_dir;
  const auto stand_in = lumidrel::cloud::resolve_cartoon_upscaler_paths(stand_in_paths);
  LocalUpscaler stand_in_upscaler(stand_in_paths, lumidrel::config::Timings{}, cartoon_jobs, results,
                                  lumidrel::storage::ProcessHistory(db), lumidrel::storage::AuditLog(work, db));
  std::vector<double> fixed;
  for (int i = 0; i < 60; ++i) {
    const double b = bare_run_ms(command_of(stand_in, input, work / "copy_bare.png"));
    begin_item(results, key);
    const auto t0 = std::chrono::steady_clock::now();
    stand_in_upscaler.batch_cartoon_upscale(input, work / "copy_wrapped.png", 4, key, "bench");
    const double w = ms_since(t0);
    if (i >= 10) fixed.push_back(w - b);
  }
  const double fixed_ms = median(fixed);

  std::printf("program %s\nruns %d\n", real.program.c_str(), runs);
  std::printf("wrapper_fixed_cost_median_ms %.2f\n", fixed_ms);
  for (int factor : {4, 8}) {
    const fs::path bare_out = work / "bare.png";
    const fs::path wrapped_out = work / "wrapped.png";
    const auto command = command_of(real, input, bare_out);
    std::vector<double> bare, wrapped, child_cpu, own_cpu;
    // One unmeasured run of each warms the file cache.
    for (int i = -1; i < runs; ++i) {
      begin_item(results, key);
      const double own0 = cpu_ms(RUSAGE_SELF), child0 = cpu_ms(RUSAGE_CHILDREN);
      const auto t0 = std::chrono::steady_clock::now();
      upscaler.batch_cartoon_upscale(input, wrapped_out, factor, key, "bench");
      const double w = ms_since(t0);
      const double own = cpu_ms(RUSAGE_SELF) - own0, child = cpu_ms(RUSAGE_CHILDREN) - child0;
      const double b = bare_run_ms(command);
      if (i < 0) continue;
      wrapped.push_back(w);
      bare.push_back(b);
      own_cpu.push_back(own);
      child_cpu.push_back(child);
    }
    const auto result = lumidrel::imaging::open_image_file(wrapped_out);

    std::vector<double> enlarge;
    if (factor > 4) {
      for (int i = 0; i < 9; ++i) {
        fs::copy_file(bare_out, work / "enlarge.png", fs::copy_options::overwrite_existing);
        const auto t0 = std::chrono::steady_clock::now();
        lumidrel::cloud::enlarge_model_result(work / "enlarge.png", factor);
        enlarge.push_back(ms_since(t0));
      }
    }

    const double model_ms = median(bare);
    const double enlarge_ms = median(enlarge);
    const double added_ms = fixed_ms + enlarge_ms;
    std::printf("factor %d\n", factor);
    std::printf("  result %dx%d\n", result.width(), result.height());
    std::printf("  model_bare_median_ms %.1f\n", model_ms);
    std::printf("  wrapped_median_ms %.1f\n", median(wrapped));
    std::printf("  program_cpu_median_ms %.1f\n", median(child_cpu));
    std::printf("  our_cpu_median_ms %.1f\n", median(own_cpu));
    std::printf("  enlarge_and_png_write_median_ms %.1f\n", enlarge_ms);
    std::printf("  wrapper_added_ms %.1f\n", added_ms);
    std::printf("  wrapper_share_percent %.2f\n", 100.0 * added_ms / (model_ms + added_ms));
  }
  fs::remove_all(work);
  return 0;
}
