// Times the composite preview route of RH AI生图 the way the page calls it
// while a slider moves: POST "/api/rh-ai-image/composite-preview" through the
// HTTP application (session, routing, parsing, recompositing, PNG save), for
// a 24-megapixel main image (6000 × 4000 JPEG), a mask of its size with a
// large hole, and a 2048 × 1365 PNG result with its sidecar.
//
//   bench_rh_ai_preview [runs]
//
// Prints the first call (sources decoded and reduced), every later call as
// the feather moves (4, 5, … like a slider), their median, and the ratio of
// that median to the 100 ms a slider needs to feel live.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/frame/app.hpp"
#include "api/rh_ai_image_routes.hpp"
#include "cloud/ai_image.hpp"
#include "imaging/image_encode.hpp"
#include "imaging/image_io.hpp"
#include "imaging/mask_compositing.hpp"
#include "imaging/mask_sidecar.hpp"
#include "storage/file_store.hpp"

namespace fs = std::filesystem;
namespace im = lumidrel::imaging;
using namespace lumidrel;

namespace {

constexpr double LIVE_MS = 100;

void make_inputs(const fs::path& dir) {
  // Noise compresses like a photo rather than like a flat colour.
  auto noise = [](int w, int h) {
    auto band = [&](double mean) { return vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("mean", mean)); };
    return band(110).bandjoin(band(128)).bandjoin(band(150)).cast(VIPS_FORMAT_UCHAR);
  };
  noise(6000, 4000).jpegsave((dir / "main.jpg").c_str(), vips::VImage::option()->set("Q", 90));
  noise(2048, 1365).pngsave((dir / "result.png").c_str(), vips::VImage::option()->set("compression", 1));
  // Opaque everywhere but an ellipse-ish hole in the middle (alpha 0 repaints).
  auto xy = vips::VImage::xyz(6000, 4000);
  auto dx = (xy[0] - 3000) / 1400.0;
  auto dy = (xy[1] - 2000) / 900.0;
  auto alpha = ((dx * dx + dy * dy) > 1.0).ifthenelse(255, 0).cast(VIPS_FORMAT_UCHAR);
  auto white = vips::VImage::black(6000, 4000, vips::VImage::option()->set("bands", 3)) + 255;
  white.cast(VIPS_FORMAT_UCHAR).bandjoin(alpha).pngsave((dir / "mask.png").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 25;
  im::init_imaging();
  const fs::path dir = fs::temp_directory_path() / ("rh_ai_preview_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  make_inputs(dir);
  const storage::FileStore uploads(dir);
  im::rh_ai_image_write_mask_sidecar(uploads, "result.png", dir / "main.jpg", dir / "mask.png");

  // The route's unit as the program builds it; nothing here reaches RunningHub.
  jobs::ProcessStates states;
  jobs::BatchItems items;
  const auto timings = config::Timings{};
  cloud::RunningHubApi rh("http://127.0.0.1:9", {}, dir, timings);
  cloud::RhTaskFollower follower(rh, states, items, dir, "http://127.0.0.1:9", timings);
  cloud::RhAiImageGenerator generator(rh, follower, states, items, dir, timings, {});
  storage::Database db(dir / "data.db");
  db.init_db();
  im::RecompositeSourceCache cache;
  api::ApiApp app(api::FrameOptions{5000, "bench-secret", {}});
  api::register_rh_ai_image_routes(
      app, {dir, states, generator, {}, storage::AccountsRepository(db), storage::ProcessHistory(db), {}, &cache});
  const std::string cookie =
      std::string(api::SESSION_COOKIE_NAME) + "=" +
      app.session_codec().encode({{"logged_in", true}, {"user_account", "bench"}, {"_id", "0123456789abcdef"}});

  auto preview = [&](int feather) {
    api::Request req;
    req.method = "POST";
    req.path = "/api/rh-ai-image/composite-preview";
    req.remote_addr = "127.0.0.1";
    req.headers.emplace("Host", "127.0.0.1:5000");
    req.headers.emplace("Cookie", cookie);
    req.headers.emplace("Content-Type", "application/json");
    req.body =
        nlohmann::json{{"file", "result.png"}, {"feather", feather}, {"direction", "both"}, {"expand", 8}}.dump();
    api::Response res;
    app.handle(req, res);
    if (res.status != 200) {
      std::fprintf(stderr, "preview answered %d: %s\n", res.status, res.body.c_str());
      std::exit(1);
    }
  };

  auto timed = [&](int f) {
    const auto t0 = std::chrono::steady_clock::now();
    preview(f);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  // The same steps without the HTTP application, split into recompositing
  // (computed into memory) and the PNG save, to show where the time goes.
  auto parts = [&](int f, double& composite_ms, double& save_ms) {
    const auto t0 = std::chrono::steady_clock::now();
    auto image = *im::rh_ai_image_recomposite(uploads, "result.png", f, im::FeatherDirection::both, 900, 8, &cache);
    image = image.extract_band(0, vips::VImage::option()->set("n", 3)).copy_memory();
    const auto t1 = std::chrono::steady_clock::now();
    const auto png = im::encode_png(image, {.compression = 0, .filter = im::PngFilter::none});
    const auto t2 = std::chrono::steady_clock::now();
    composite_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    save_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
  };
  const double first_ms = timed(4);
  std::vector<double> later;
  for (int i = 0; i < runs; ++i) later.push_back(timed(5 + i % 55));
  std::sort(later.begin(), later.end());
  const double median = later[later.size() / 2];
  std::printf("first_call_ms %.1f\n", first_ms);
  for (double v : later) std::printf("sample_ms %.1f\n", v);
  std::printf("median_ms %.1f\n", median);
  std::printf("p90_ms %.1f\n", later[later.size() * 9 / 10]);
  std::vector<double> composite, save;
  for (int i = 0; i < runs; ++i) {
    double c = 0, w = 0;
    parts(5 + i % 55, c, w);
    composite.push_back(c);
    save.push_back(w);
  }
  std::sort(composite.begin(), composite.end());
  std::sort(save.begin(), save.end());
  std::printf("median_recomposite_ms %.1f\n", composite[composite.size() / 2]);
  std::printf("median_png_encode_ms %.1f\n", save[save.size() / 2]);
  std::printf("ratio_to_live_100ms %.2f  (%s)\n", median / LIVE_MS, median < LIVE_MS ? "live" : "too slow");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
