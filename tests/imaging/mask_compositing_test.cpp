#include "imaging/mask_compositing.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "imaging/image_fixtures.hpp"
#include "imaging/image_io.hpp"
#include "imaging/mask_fixtures.hpp"
#include "imaging/resample.hpp"

namespace lumidrel::imaging::mask_tests {
namespace {

namespace fs = std::filesystem;
using fixtures::ImagingTest;
using vips::VImage;

namespace t = lumidrel::imaging::fixtures;

// ---- the compositing core -----------------------------------------------------------

using MaskCompositing = ImagingTest;

TEST_F(MaskCompositing, FeatherZeroGivesAHardEdgeAndNoColourCorrection) {
  const auto hole = rect(20, 10, 40, 30);
  // The result is 10 levels darker: with a feather that would be corrected.
  const VImage out = rh_ai_composite_images(flat(60, 40, 100), flat(60, 40, 90), mask_with_hole(60, 40, hole), 0,
                                            FeatherDirection::both, 0);
  ASSERT_EQ(out.bands(), 4);
  const auto px = bytes_of(out);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 60; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * 60 + x) * 4;
      ASSERT_EQ(px[i], hole(x, y) ? 90 : 100) << x << "," << y;
      ASSERT_EQ(px[i + 3], 255);
    }
}

TEST_F(MaskCompositing, SeamCorrectionActsInsideTheTransitionBandOnly) {
  const int w = 80;
  const int h = 60;
  // An even-sized hole: its 3-px ring holds as many pixels of each parity,
  // so a checkerboard of 98 and 99 averages 98.5 there.
  const auto hole = rect(20, 10, 60, 50);
  struct Case {
    const char* name;
    std::function<int(int, int)> result;
    int shift;  // what the correction adds where it acts fully
  } cases[] = {
      {"10 levels darker", [](int, int) { return 90; }, 10},
      {"50 levels brighter, clamped", [](int, int) { return 150; }, -40},
      {"1.5 levels darker: left alone", [](int x, int y) { return (x + y) % 2 ? 99 : 98; }, 0},
  };
  const auto weight = bytes_of(feather_weight(area_of(hole, w, h), 8, FeatherDirection::in));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VImage result = colour(w, h, [&](int x, int y) {
      const int v = c.result(x, y);
      return std::array<int, 3>{v, v, v};
    });
    const auto out = bytes_of(
        rh_ai_composite_images(flat(w, h, 100), result, mask_with_hole(w, h, hole), 8, FeatherDirection::in, 0));
    int full_strength = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * w + x;
        const int wt = weight[i];
        const int r = c.result(x, y);
        const int o = out[i * 4];
        if (wt == 0) {
          ASSERT_EQ(o, 100) << x << "," << y;
        } else if (wt == 255) {
          ASSERT_EQ(o, r) << x << "," << y;
        } else if (wt == 128) {
          // Halfway through the band the seam strength is full.
          ASSERT_EQ(o, blend(100, r + c.shift, wt)) << x << "," << y;
          ++full_strength;
        } else {
          const int plain = blend(100, r, wt);
          const int shifted = blend(100, r + c.shift, wt);
          ASSERT_GE(o, std::min(plain, shifted)) << x << "," << y;
          ASSERT_LE(o, std::max(plain, shifted)) << x << "," << y;
        }
      }
    EXPECT_GT(full_strength, 0);
  }
}

TEST_F(MaskCompositing, AFailingSeamCorrectionIsLoggedAndTheResultGoesInUncorrected) {
  const int w = 80;
  const int h = 60;
  const auto hole = rect(20, 10, 60, 50);
  const auto weight = bytes_of(feather_weight(area_of(hole, w, h), 8, FeatherDirection::in));
  VImage out;
  bool probed = false;
  const std::string log = captured_stdout_of([&] {
    // As if the correction ran out of memory.
    out = rh_ai_composite_images(flat(w, h, 100), flat(w, h, 90), mask_with_hole(w, h, hole), 8, FeatherDirection::in,
                                 0, [&] {
                                   probed = true;
                                   throw std::bad_alloc();
                                 });
  });
  EXPECT_TRUE(probed);
  EXPECT_NE(log.find("边界校色跳过"), std::string::npos) << log;
  // Every pixel is the plain blend: the 10 levels the correction would have
  // added inside the band are missing, and nothing else is lost.
  const auto px = bytes_of(out);
  int band_pixels = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      ASSERT_EQ(px[i * 4], blend(100, 90, weight[i])) << x << "," << y;
      band_pixels += weight[i] > 0 && weight[i] < 255;
    }
  EXPECT_GT(band_pixels, 0);
}

TEST_F(MaskCompositing, TransparentMainImageKeepsExactlyItsAlpha) {
  const int w = 64;
  const int h = 48;
  auto alpha = [](int x, int y) { return x < 20 ? 0 : (x * 7 + y * 3) % 256; };
  const VImage base = colour(
      w, h,
      [](int x, int y) {
        return std::array<int, 3>{x * 4, y * 5, 90};
      },
      alpha);
  const VImage result = flat(w, h, 30);  // opaque everywhere
  const VImage out = rh_ai_composite_images(base, result, mask_with_hole(w, h, rect(5, 5, 50, 40)), std::nullopt,
                                            FeatherDirection::both, 3);
  EXPECT_EQ(bytes_of(out.extract_band(3)), bytes_of(plane(w, h, alpha)));
  // The colour did change inside the hole.
  EXPECT_EQ(at(out, 25, 20), 30);
}

TEST_F(MaskCompositing, AutomaticFeatherComesFromTheMainImagesShortEdge) {
  // 1000×800: feather 3. Result and mask come at other sizes and are resized.
  const VImage base = colour(1000, 800, [](int x, int y) { return std::array<int, 3>{x % 256, y % 256, 120}; });
  const VImage result = flat(500, 400, 60);
  const VImage mask = mask_with_hole(250, 200, rect(60, 50, 190, 150));
  auto composite = [&](std::optional<int> feather) {
    return bytes_of(rh_ai_composite_images(base, result, mask, feather, FeatherDirection::in, 0));
  };
  const auto automatic = composite(std::nullopt);
  EXPECT_EQ(automatic, composite(3));
  // On the 600-px working copy (scale 0.6) feather 3 makes 2 passes, as 4
  // does; 2 and 5 make 1 and 3.
  EXPECT_NE(automatic, composite(2));
  EXPECT_NE(automatic, composite(5));
  EXPECT_EQ(automatic.size(), 1000u * 800u * 4u);
}

// ---- files in the uploads folder --------------------------------------------------------

TEST_F(MaskFiles, BakingPutsTheMaskIntoTheMainImagesAlpha) {
  const VImage main = colour(64, 48, [](int x, int y) { return std::array<int, 3>{x * 3, y * 5, 77}; });
  const fs::path main_path = put("main.png", main);
  // Drawn at half size: resized with Lanczos. The hole spans x = 16 … 47.
  const fs::path mask_path = put("mask.png", mask_with_hole(32, 24, rect(8, 6, 24, 18)));

  const fs::path plain = rh_ai_image_bake_mask(uploads_, main_path, mask_path, 0);
  EXPECT_EQ(plain.parent_path(), uploads_.root());
  const std::string name = plain.filename().string();
  EXPECT_EQ(name.rfind("rh_ai_masked_", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string("rh_ai_masked_").size() + 32 + 4) << name;
  const VImage baked = load(plain);
  ASSERT_EQ(baked.bands(), 4);
  EXPECT_EQ(bytes_of(baked.extract_band(0, VImage::option()->set("n", 3))), bytes_of(main));
  const VImage resized_alpha = resize_lanczos3(load(mask_path).extract_band(3), 64, 48);
  EXPECT_EQ(bytes_of(baked.extract_band(3)), bytes_of(resized_alpha));
  EXPECT_EQ(at(baked, 13, 24, 3), 255);

  // Expanded by 4 px: the hole starts 4 px further out, with a hard edge.
  const VImage grown = load(rh_ai_image_bake_mask(uploads_, main_path, mask_path, 4));
  EXPECT_EQ(at(grown, 13, 24, 3), 0);
  EXPECT_EQ(at(grown, 10, 24, 3), 255);
  for (auto v : bytes_of(grown.extract_band(3))) ASSERT_TRUE(v == 0 || v == 255);
}

TEST_F(MaskFiles, CompositingToAFileSavesTheCoreAsPng) {
  const VImage main = colour(90, 60, [](int x, int y) { return std::array<int, 3>{x * 2, y * 3, 150}; });
  const VImage result = flat(45, 30, 40);
  const VImage mask = mask_with_hole(90, 60, rect(20, 15, 70, 45));
  const fs::path out = uploads_.root() / "rh_ai_x_0_0_masked.png";
  EXPECT_EQ(rh_ai_image_composite_mask(put("r.png", result), put("m.png", main), put("k.png", mask), out, 5,
                                       FeatherDirection::both, 2),
            out);
  EXPECT_EQ(bytes_of(load(out)), bytes_of(rh_ai_composite_images(main, load(uploads_.root() / "r.png"), mask, 5,
                                                                 FeatherDirection::both, 2)));
  // Nothing but PNG, and nothing written.
  const fs::path jpeg = uploads_.root() / "out.jpg";
  EXPECT_THROW(rh_ai_image_composite_mask(uploads_.root() / "r.png", uploads_.root() / "m.png",
                                          uploads_.root() / "k.png", jpeg, 5, FeatherDirection::in, 0),
               core::InvalidValueError);
  EXPECT_FALSE(fs::exists(jpeg));
}

TEST_F(MaskFiles, ImagesDeclaringAHugeCanvasAreRefusedBeforeDecoding) {
  const fs::path main = put("main.png", flat(40, 30, 100));
  const fs::path result = put("result.png", flat(40, 30, 90));
  const fs::path mask = put("mask.png", mask_with_hole(40, 30, rect(10, 10, 30, 20)));
  const fs::path huge = put_bytes("huge.png", t::png_declaring(60000, 60000));
  const fs::path out = uploads_.root() / "out.png";
  EXPECT_THROW(rh_ai_image_composite_mask(result, main, huge, out, 4, FeatherDirection::in, 0), ImageTooLargeError);
  EXPECT_THROW(rh_ai_image_composite_mask(huge, main, mask, out, 4, FeatherDirection::in, 0), ImageTooLargeError);
  EXPECT_THROW(rh_ai_image_bake_mask(uploads_, main, huge, 0), ImageTooLargeError);
  std::optional<double> score = 0;
  const std::string log = captured_stdout_of([&] { score = rh_ai_image_mask_change_score(huge, main, mask); });
  EXPECT_FALSE(score);
  EXPECT_NE(log.find("[RH-AI] 洞内改动统计失败："), std::string::npos) << log;
}

TEST_F(MaskFiles, ChangeScoreIsTheMeanLumaOfTheDifferenceInsideTheHole) {
  const auto hole = rect(20, 15, 60, 45);
  const fs::path main = put("main.png", flat(80, 60, 100));
  const fs::path mask = put("mask.png", mask_with_hole(80, 60, hole));
  struct Case {
    const char* name;
    std::function<std::array<int, 3>(int, int)> result;
    double score;
  } cases[] = {
      {"unchanged",
       [](int, int) {
         return std::array<int, 3>{100, 100, 100};
       },
       0.0},
      {"30 brighter inside, untouched outside",
       [&](int x, int y) {
         const int v = hole(x, y) ? 130 : 100;
         return std::array<int, 3>{v, v, v};
       },
       30.0},
      // Red alone counts 0.299: 30 × 0.299 = 8.97, rounded per pixel to 9.
      {"red 30 higher everywhere",
       [](int, int) {
         return std::array<int, 3>{130, 100, 100};
       },
       9.0},
      // Every third row of the hole 10 brighter: 10 of its 30 rows.
      {"a third of the hole changed",
       [&](int x, int y) {
         const int v = hole(x, y) && y % 3 == 0 ? 110 : 100;
         return std::array<int, 3>{v, v, v};
       },
       3.33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path result = put("result.png", colour(80, 60, c.result));
    const auto score = rh_ai_image_mask_change_score(result, main, mask);
    ASSERT_TRUE(score);
    EXPECT_DOUBLE_EQ(*score, c.score);
  }
  // Above 720 px the three are measured at 720: a 30-level change stays 30.
  const fs::path big_main = put("big_main.png", flat(1440, 960, 100));
  const fs::path small_result = put("small_result.png", flat(720, 480, 130));
  const fs::path big_mask = put("big_mask.png", mask_with_hole(360, 240, rect(90, 60, 270, 180)));
  EXPECT_EQ(rh_ai_image_mask_change_score(small_result, big_main, big_mask), 30.0);

  // Nothing to repaint: no score, and nothing went wrong.
  const fs::path full = put("full.png", mask_with_hole(80, 60, [](int, int) { return false; }));
  std::optional<double> score = 0;
  std::string log = captured_stdout_of([&] { score = rh_ai_image_mask_change_score(main, main, full); });
  EXPECT_FALSE(score);
  EXPECT_EQ(log, "");
}

TEST_F(MaskFiles, ChangeScoreOfUnreadableFilesIsAbsentWithALogLine) {
  const fs::path main = put("main.png", flat(80, 60, 100));
  const fs::path mask = put("mask.png", mask_with_hole(80, 60, rect(20, 15, 60, 45)));
  const std::string png = t::encode(colour(80, 60,
                                           [](int x, int y) {
                                             return std::array<int, 3>{x, y, x ^ y};
                                           }),
                                    ".png");
  struct Case {
    const char* name;
    fs::path result;
    fs::path mask;
  } cases[] = {
      {"truncated result", put_bytes("cut.png", png.substr(0, png.size() / 2)), mask},
      {"no image at all", put_bytes("text.png", "hello"), mask},
      {"missing mask", main, uploads_.root() / "gone.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<double> score = 0;
    const std::string log = captured_stdout_of([&] { score = rh_ai_image_mask_change_score(c.result, main, c.mask); });
    EXPECT_FALSE(score);
    EXPECT_EQ(log.rfind("[RH-AI] 洞内改动统计失败：", 0), 0u) << log;
  }
}

// ---- cross-check with the Pillow reference ---------------------------------------------

TEST_F(MaskCrossCheck, CompositesAgreeWithTheReference) {
  const int w = 360;
  const int h = 240;
  const VImage base = colour(
      w, h,
      [](int x, int y) {
        return std::array<int, 3>{(x * 5 + y) % 256, (y * 3) % 256, (x ^ y) & 0xFF};
      },
      [](int x, int y) { return x < 30 ? 0 : (x > 300 ? 128 + y % 100 : 255); });
  // Darker than the main image along the seam, with detail of its own.
  auto painted = [](int x, int y) {
    return std::array<int, 3>{(x * 5 + y) % 200, (y * 2 + x) % 180, 60 + (x % 7) * 9};
  };
  struct Case {
    const char* name;
    VImage result;
    VImage mask;
    std::string feather;
    std::string direction;
    int expand;
  } cases[] = {
      {"smaller result and mask, both, expanded", colour(200, 133, painted),
       mask_with_hole(300, 200, irregular_hole(300, 200)), "12", "both", 6},
      {"automatic feather, in", colour(200, 133, painted), mask_with_hole(w, h, irregular_hole(w, h)), "auto", "in", 0},
      {"out, result at the main image's size", colour(w, h, painted), mask_with_hole(w, h, irregular_hole(w, h)), "9",
       "out", 3},
      {"hard edge", colour(200, 133, painted), mask_with_hole(300, 200, irregular_hole(300, 200)), "0", "both", 0},
      {"larger result", colour(650, 430, painted), mask_with_hole(w, h, irregular_hole(w, h)), "10", "both", 0},
  };
  const std::string base_file = file("base.png", base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<int> feather = c.feather == "auto" ? std::nullopt : std::optional<int>(std::stoi(c.feather));
    const VImage ours =
        rh_ai_composite_images(base, c.result, c.mask, feather, feather_direction_from_text(c.direction), c.expand);
    const VImage theirs = reference({"core", base_file, file("result.png", c.result), file("mask.png", c.mask),
                                     c.feather, c.direction, std::to_string(c.expand)},
                                    "out.png");
    // Enlarging runs through the image layer's own Lanczos passes, which
    // work as Pillow's do. A reduction across the rows runs through libvips,
    // whose kernel reads pixels beyond the left and right borders as copies
    // of the border pixel where Pillow cuts the kernel at the border and
    // renormalises its weights: the columns within the kernel's reach of the
    // border (3 here) differ by a few levels. Inside, libvips places each
    // target pixel at the nearest 1/64 of a source pixel (Pillow: exactly),
    // which moves the steepest edges by up to a level more.
    const bool reduced = c.result.width() > w;
    const Agreement agreement = compare(ours, theirs, [&](int x, int) { return reduced && (x < 3 || x >= w - 3); });
    EXPECT_LE(agreement.largest, reduced ? 2 : 1);
  }
}

}  // namespace
}  // namespace lumidrel::imaging::mask_tests
