#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "imaging/mask_compositing.hpp"
#include "imaging/mask_fixtures.hpp"
#include "support/python_peer.hpp"

namespace lumidrel::imaging::mask_tests {
namespace {

namespace fs = std::filesystem;
using vips::VImage;

TEST_F(MaskFiles, RecompositeWorksFromTheSidecarsSources) {
  const VImage main = colour(300, 200, [](int x, int y) { return std::array<int, 3>{x % 256, y, (x + y) % 256}; });
  const VImage result = colour(150, 100, [](int x, int y) { return std::array<int, 3>{200 - x, 60, y}; });
  const VImage mask = mask_with_hole(300, 200, rect(60, 40, 240, 160));
  const fs::path main_path = put("main.png", main);
  const fs::path mask_path = put("mask.png", mask);
  put("rh_ai_ab_0_0.png", result);
  ASSERT_TRUE(rh_ai_image_write_mask_sidecar(uploads_, "rh_ai_ab_0_0.png", main_path, mask_path));

  const auto full = rh_ai_image_recomposite(uploads_, "rh_ai_ab_0_0.png", 6, FeatherDirection::both, std::nullopt, 2);
  ASSERT_TRUE(full);
  EXPECT_EQ(bytes_of(*full), bytes_of(rh_ai_composite_images(main, load(uploads_.root() / "rh_ai_ab_0_0.png"), mask, 6,
                                                             FeatherDirection::both, 2)));
  // Reduced long edges: 100 as asked, 10 raised to the floor of 64.
  struct Case {
    int max_side, w, h;
  } cases[] = {{100, 100, 67}, {10, 64, 43}, {300, 300, 200}, {5000, 300, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_side);
    const auto image =
        rh_ai_image_recomposite(uploads_, "rh_ai_ab_0_0.png", std::nullopt, FeatherDirection::in, c.max_side, 0);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), c.w);
    EXPECT_EQ(image->height(), c.h);
    EXPECT_EQ(image->bands(), 4);
  }

  // Absent when the raw result, its sidecar or a source is missing, or when
  // the sidecar names a file outside the folder.
  EXPECT_FALSE(rh_ai_image_recomposite(uploads_, "rh_ai_gone_0_0.png", 6, FeatherDirection::in, 900, 0));
  put("rh_ai_cd_0_0.png", result);
  EXPECT_FALSE(rh_ai_image_recomposite(uploads_, "rh_ai_cd_0_0.png", 6, FeatherDirection::in, 900, 0));
  put("../x.png", main);
  core::write_file_atomic(uploads_.root() / "rh_ai_cd_0_0.json", R"({"main": "../x.png", "mask": "mask.png"})");
  EXPECT_FALSE(rh_ai_image_recomposite(uploads_, "rh_ai_cd_0_0.png", 6, FeatherDirection::in, 900, 0));
  fs::remove(mask_path);
  EXPECT_FALSE(rh_ai_image_recomposite(uploads_, "rh_ai_ab_0_0.png", 6, FeatherDirection::in, 900, 0));
}

TEST_F(MaskFiles, RecompositeCacheAnswersRepeatsAndNoticesAReplacedSource) {
  const VImage mask = mask_with_hole(400, 300, rect(100, 80, 300, 220));
  const fs::path main_path = put("main.png", flat(400, 300, 100));
  const fs::path mask_path = put("mask.png", mask);
  put("rh_ai_ab_0_0.png", flat(200, 150, 40));
  ASSERT_TRUE(rh_ai_image_write_mask_sidecar(uploads_, "rh_ai_ab_0_0.png", main_path, mask_path));
  RecompositeSourceCache cache;
  auto preview = [&](RecompositeSourceCache* c, int feather) {
    return bytes_of(*rh_ai_image_recomposite(uploads_, "rh_ai_ab_0_0.png", feather, FeatherDirection::both, 120, 3, c));
  };
  const auto first = preview(&cache, 4);
  EXPECT_EQ(first, preview(nullptr, 4));
  EXPECT_EQ(preview(&cache, 4), first);
  EXPECT_EQ(preview(&cache, 9), preview(nullptr, 9));

  // The main image replaced under the same name: read afresh.
  const fs::path replacement = uploads_.root() / "replacement.png";
  save(flat(400, 300, 220), replacement);
  fs::rename(replacement, main_path);
  const auto after = preview(&cache, 4);
  EXPECT_NE(after, first);
  EXPECT_EQ(after, preview(nullptr, 4));
}

// ---- cross-check with the Pillow reference ---------------------------------------------

TEST_F(MaskCrossCheck, ReducedRecompositesAndScoresAgreeWithTheReference) {
  // Smooth, photo-like pictures, values within 40 … 215.
  auto wave = [](double t) { return static_cast<int>(127.5 + 87.5 * std::sin(t)); };
  auto painted = [&](int x, int y) {
    return std::array<int, 3>{wave(x / 13.0), wave(y / 17.0 + x / 29.0), wave((x + y) / 21.0)};
  };
  const fs::path main_path =
      put("main.png", colour(1200, 800, [&](int x, int y) {
            return std::array<int, 3>{wave(x / 37.0 + y / 91.0), wave(y / 23.0), wave((x - y) / 51.0)};
          }));
  const fs::path mask_path = put("mask.png", mask_with_hole(600, 400, irregular_hole(600, 400)));
  // Brought to a 900-px long edge (720 for the score). A result of the main
  // image's size goes the same way as in the reference. A smaller one goes
  // there straight from its own size, where the reference enlarges it to the
  // main image's size first: one Lanczos pass instead of two, and the second
  // pass softens fine detail by a level or two more.
  struct Case {
    const char* name;
    int w, h;
    int largest;            // per channel value
    std::size_t per_mille;  // values more than 1 apart, in thousandths
    double score_tolerance;
  } cases[] = {
      // libvips' horizontal reduction of the main image: a level more at
      // its steepest slopes (see the composites above).
      {"result of the main image's size", 1200, 800, 2, 1, 0.01},
      {"smaller result", 640, 427, 3, 10, 0.05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path result_path = put("rh_ai_ab_0_0.png", colour(c.w, c.h, painted));
    ASSERT_TRUE(rh_ai_image_write_mask_sidecar(uploads_, "rh_ai_ab_0_0.png", main_path, mask_path));
    const auto ours =
        rh_ai_image_recomposite(uploads_, "rh_ai_ab_0_0.png", std::nullopt, FeatherDirection::both, 900, 8);
    ASSERT_TRUE(ours);
    const VImage theirs =
        reference({"recomp", result_path.string(), main_path.string(), mask_path.string(), "auto", "both", "900", "8"},
                  "out.png");
    const Agreement agreement = compare(*ours, theirs);
    EXPECT_LE(agreement.largest, c.largest);
    EXPECT_LE(agreement.beyond_one * 1000, bytes_of(theirs).size() * c.per_mille);

    const auto run = ::lumidrel::testing::run_python(
        "import runpy, sys; sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')",
        {LUMIDREL_REPAINT_REFERENCE, "scoreonce", result_path.string(), main_path.string(), mask_path.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto score = rh_ai_image_mask_change_score(result_path, main_path, mask_path);
    ASSERT_TRUE(score);
    EXPECT_NEAR(*score, std::stod(run.out), c.score_tolerance);
  }
}

}  // namespace
}  // namespace lumidrel::imaging::mask_tests
