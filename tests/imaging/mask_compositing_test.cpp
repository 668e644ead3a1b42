#include "imaging/mask_compositing.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/numbers.hpp"
#include "imaging/image_fixtures.hpp"
#include "imaging/image_io.hpp"
#include "imaging/resample.hpp"
#include "support/python_peer.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::imaging::mask_tests {
namespace {

namespace fs = std::filesystem;
namespace t = lumidrel::imaging::fixtures;
using fixtures::ImagingTest;
using vips::VImage;

// ---- fixtures -------------------------------------------------------------------

// A single-band 8-bit image with value(x, y) at every pixel.
VImage plane(int w, int h, const std::function<int(int, int)>& value) {
  const std::size_t n = static_cast<std::size_t>(w) * h;
  auto* data = static_cast<std::uint8_t*>(g_malloc(n));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) data[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(value(x, y));
  return VImage::new_from_memory_steal(data, n, w, h, 1, VIPS_FORMAT_UCHAR);
}

// A colour image with rgb(x, y) at every pixel, and an alpha band when given.
VImage colour(int w, int h, const std::function<std::array<int, 3>(int, int)>& rgb,
              const std::function<int(int, int)>& alpha = nullptr) {
  std::vector<VImage> bands;
  for (int b = 0; b < 3; ++b)
    bands.push_back(plane(w, h, [&](int x, int y) { return rgb(x, y)[static_cast<std::size_t>(b)]; }));
  if (alpha) bands.push_back(plane(w, h, alpha));
  return VImage::bandjoin(bands).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage flat(int w, int h, int grey) {
  return colour(w, h, [&](int, int) { return std::array<int, 3>{grey, grey, grey}; });
}

// A white RGBA mask whose alpha is 0 (repaint) where hole(x, y) holds.
VImage mask_with_hole(int w, int h, const std::function<bool(int, int)>& hole) {
  return colour(
      w, h,
      [](int, int) {
        return std::array<int, 3>{255, 255, 255};
      },
      [&](int x, int y) { return hole(x, y) ? 0 : 255; });
}

std::function<bool(int, int)> rect(int left, int top, int right, int bottom) {
  return [=](int x, int y) { return x >= left && x < right && y >= top && y < bottom; };
}

// 255 inside the hole of a mask: the repaint area.
VImage area_of(const std::function<bool(int, int)>& hole, int w, int h) {
  return plane(w, h, [&](int x, int y) { return hole(x, y) ? 255 : 0; });
}

std::vector<std::uint8_t> bytes_of(const VImage& image) {
  std::size_t size = 0;
  void* data = image.write_to_memory(&size);
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
  g_free(data);
  return out;
}

int at(const VImage& image, int x, int y, int band = 0) {
  return static_cast<int>(image.getpoint(x, y)[static_cast<std::size_t>(band)]);
}

void save(const VImage& image, const fs::path& path) { image.write_to_file(path.c_str()); }

VImage load(const fs::path& path) { return VImage::new_from_file(path.c_str()).copy_memory(); }

// base + (result − base) × w ÷ 255, rounded.
int blend(int base, int result, int w) {
  return static_cast<int>(core::round_half_even((base * (255.0 - w) + result * static_cast<double>(w)) / 255.0));
}

std::string captured_stdout_of(const std::function<void()>& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

using MaskSteps = ImagingTest;

// ---- automatic feather, ramps, growing, weights -----------------------------------

TEST_F(MaskSteps, AutomaticFeatherIsNearestOfTheShortEdgeWithinTwoAndTwentyFour) {
  struct Case {
    int w, h, feather;
  } cases[] = {
      {1000, 800, 3},    // 3.2
      {6000, 4000, 16},  // 16
      {400, 300, 2},     // 1.2, the lower clamp
      {625, 700, 2},     // 2.5 goes to the even neighbour
      {875, 900, 4},     // 3.5 likewise
      {9000, 8000, 24},  // 32, the upper clamp
      {0, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(automatic_feather(c.w, c.h), c.feather);
  }
}

TEST_F(MaskSteps, RampRisesLinearlyFromTheRegionBoundary) {
  // A 30×20 region inside a 60×40 image, small enough to need no working copy.
  const VImage region = area_of(rect(15, 10, 45, 30), 60, 40);
  // Radius 4: levels 64, 128, 191, 255 after the first pass; the outer ring
  // and everything outside stay 0.
  const VImage ramp = distance_ramp(region, 4);
  const int y = 20;
  const int expected[] = {0, 0, 64, 128, 191, 255, 255};  // x = 14 … 20
  for (int i = 0; i < 7; ++i) EXPECT_EQ(at(ramp, 14 + i, y), expected[i]) << "x " << 14 + i;
  EXPECT_EQ(at(ramp, 30, 20), 255);
  EXPECT_EQ(at(ramp, 2, 2), 0);
  // Radius 0 gives the region back.
  EXPECT_EQ(bytes_of(distance_ramp(region, 0)), bytes_of(region));
}

TEST_F(MaskSteps, TheImageFrameNeverStartsARamp) {
  // Regions touching the border: only their inner boundary starts a ramp, so
  // every row (or column) of a band reaching the frame ramps alike.
  struct Case {
    const char* name;
    std::function<bool(int, int)> hole;
    bool along_rows;  // the ramp runs along x
  } cases[] = {
      {"left band", rect(0, 0, 20, 40), true},
      {"bottom band", rect(0, 25, 60, 40), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VImage ramp = distance_ramp(area_of(c.hole, 60, 40), 6);
    if (c.along_rows) {
      for (int y : {0, 1, 39}) {
        for (int x = 0; x < 60; ++x) ASSERT_EQ(at(ramp, x, y), at(ramp, x, 20)) << x << "," << y;
      }
      EXPECT_EQ(at(ramp, 0, 0), 255);
    } else {
      for (int x : {0, 1, 59}) {
        for (int y = 0; y < 40; ++y) ASSERT_EQ(at(ramp, x, y), at(ramp, 30, y)) << x << "," << y;
      }
      EXPECT_EQ(at(ramp, 0, 39), 255);
    }
  }
  // An area covering the whole image has no boundary at all.
  EXPECT_EQ(at(distance_ramp(plane(30, 20, [](int, int) { return 255; }), 5), 0, 0), 255);
}

TEST_F(MaskSteps, GrowingWidensTheAreaByTheDistanceAsAHardMask) {
  // Small image: 3 passes of the 3×3 maximum grow a square by 3 on every side.
  const VImage grown = grow_redraw(area_of(rect(20, 20, 30, 30), 50, 50), 3);
  for (int x = 0; x < 50; ++x) {
    const bool inside = x >= 17 && x < 33;
    EXPECT_EQ(at(grown, x, 25), inside ? 255 : 0) << "x " << x;
  }
  // A large image grows on a 600-px copy (half size here, 4 passes) and comes
  // back hard-edged by about the same distance.
  const VImage big = grow_redraw(area_of(rect(400, 300, 800, 600), 1200, 900), 8);
  const auto values = bytes_of(big);
  for (auto v : values) ASSERT_TRUE(v == 0 || v == 255);
  int left = 0;
  while (at(big, left, 450) == 0) ++left;
  EXPECT_NEAR(left, 392, 1);
  EXPECT_EQ(bytes_of(grow_redraw(area_of(rect(1, 1, 3, 3), 5, 5), 0)), bytes_of(area_of(rect(1, 1, 3, 3), 5, 5)));
}

TEST_F(MaskSteps, FeatherWeightFollowsItsDirection) {
  const auto hole = rect(20, 10, 60, 50);
  const VImage area = area_of(hole, 80, 60);
  // Along row 30: x = 0 far outside, 18 and 19 just outside, 20 the hole's
  // edge, 23 inside, 40 deep inside.
  struct Case {
    FeatherDirection direction;
    int radius;
    std::array<int, 6> expected;  // x = 0, 18, 19, 20, 23, 40
  } cases[] = {
      {FeatherDirection::in, 6, {0, 0, 0, 0, 128, 255}},
      {FeatherDirection::out, 6, {0, 213, 255, 255, 255, 255}},
      // Half the radius each way; far outside inner 128 − outer 127 leaves 1.
      {FeatherDirection::both, 6, {1, 86, 128, 128, 255, 255}},
      {FeatherDirection::in, 0, {0, 0, 0, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.direction) * 100 + c.radius);
    const VImage weight = feather_weight(area, c.radius, c.direction);
    const int xs[] = {0, 18, 19, 20, 23, 40};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(at(weight, xs[i], 30), c.expected[i]) << "x " << xs[i];
  }
  EXPECT_EQ(feather_direction_from_text(" BOTH "), FeatherDirection::both);
  EXPECT_EQ(feather_direction_from_text("Out"), FeatherDirection::out);
  EXPECT_EQ(feather_direction_from_text("sideways"), FeatherDirection::in);
}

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

class MaskFiles : public ImagingTest {
 protected:
  fs::path put(const std::string& name, const VImage& image) {
    const fs::path path = uploads_.root() / name;
    save(image, path);
    return path;
  }
  fs::path put_bytes(const std::string& name, const std::string& bytes) {
    const fs::path path = uploads_.root() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static fs::path made(const fs::path& path) {
    fs::create_directories(path);
    return path;
  }

  ::lumidrel::testing::TempDir dir_;
  // A folder of its own, so that names stepping out of it stay in the test's.
  storage::FileStore uploads_{made(dir_.path() / "uploads")};
};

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

TEST_F(MaskFiles, SidecarRecordsBareNamesBesideTheRawResult) {
  const fs::path main = put("主图.png", flat(20, 10, 100));
  const fs::path mask = put("mask.png", mask_with_hole(20, 10, rect(5, 2, 15, 8)));
  EXPECT_EQ(rh_ai_image_mask_sidecar_path(uploads_, "rh_ai_ab_0_0.png"), uploads_.root() / "rh_ai_ab_0_0.json");
  EXPECT_EQ(rh_ai_image_mask_sidecar_path(uploads_, "some/dir/x.y.jpg"), uploads_.root() / "x.y.json");

  const auto written = rh_ai_image_write_mask_sidecar(uploads_, "rh_ai_ab_0_0.png", main, mask);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, uploads_.root() / "rh_ai_ab_0_0.json");
  const std::string text = core::read_file(*written);
  // One blank of indent, names as they are, keys in this order.
  EXPECT_EQ(text.rfind("{\n \"main\": \"主图.png\",\n \"mask\": \"mask.png\",\n \"created_at\": \"", 0), 0u) << text;
  const auto record = nlohmann::json::parse(text);
  const std::string created = record.at("created_at");
  ASSERT_EQ(created.size(), 19u);
  EXPECT_EQ(created[4], '-');
  EXPECT_EQ(created[10], ' ');
  EXPECT_EQ(created[16], ':');

  const auto sources = rh_ai_image_mask_sources(uploads_, "rh_ai_ab_0_0.png");
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->main, uploads_.root() / "主图.png");
  EXPECT_EQ(sources->mask, uploads_.root() / "mask.png");

  // Nothing is written unless all three are given.
  EXPECT_FALSE(rh_ai_image_write_mask_sidecar(uploads_, "", main, mask));
  EXPECT_FALSE(rh_ai_image_write_mask_sidecar(uploads_, "rh_ai_cd_0_0.png", main, ""));
  EXPECT_FALSE(fs::exists(uploads_.root() / "rh_ai_cd_0_0.json"));
}

TEST_F(MaskFiles, SidecarsThatDoNotNameTwoStoredFilesAreIgnored) {
  put("main.png", flat(20, 10, 100));
  put("mask.png", mask_with_hole(20, 10, rect(5, 2, 15, 8)));
  fs::create_directories(uploads_.root() / "folder");
  fs::create_directories(uploads_.root() / "sub");
  put("sub/x.png", flat(20, 10, 100));
  put("../x.png", flat(20, 10, 100));
  struct Case {
    const char* name;
    std::string sidecar;
  } cases[] = {
      {"not JSON", "{main"},
      {"not an object", R"(["main.png", "mask.png"])"},
      {"main with a parent step", R"({"main": "../x.png", "mask": "mask.png"})"},
      {"main in a sub-folder", R"({"main": "sub/x.png", "mask": "mask.png"})"},
      {"mask with a backslash", R"({"main": "main.png", "mask": "sub\x.png"})"},
      {"empty main", R"({"main": "", "mask": "mask.png"})"},
      {"main not text", R"({"main": 5, "mask": "mask.png"})"},
      {"main missing", R"({"mask": "mask.png"})"},
      {"mask not stored", R"({"main": "main.png", "mask": "gone.png"})"},
      {"main a folder", R"({"main": "folder", "mask": "mask.png"})"},
      {"main the parent", R"({"main": "..", "mask": "mask.png"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::write_file_atomic(uploads_.root() / "rh_ai_ab_0_0.json", c.sidecar);
    EXPECT_FALSE(rh_ai_image_mask_sources(uploads_, "rh_ai_ab_0_0.png"));
  }
  EXPECT_FALSE(rh_ai_image_mask_sources(uploads_, "rh_ai_none_0_0.png"));
  core::write_file_atomic(uploads_.root() / "rh_ai_ab_0_0.json", R"({"main": "main.png", "mask": "mask.png"})");
  EXPECT_TRUE(rh_ai_image_mask_sources(uploads_, "rh_ai_ab_0_0.png"));
}

TEST_F(MaskFiles, SidecarWriteFailureIsLoggedAndGivesNoPath) {
  // The uploads folder is a plain file: nothing can be written inside it.
  const fs::path blocked = dir_.path() / "blocked";
  std::ofstream(blocked) << "x";
  storage::FileStore uploads(blocked);
  std::optional<fs::path> written = fs::path("x");
  const std::string log = captured_stdout_of(
      [&] { written = rh_ai_image_write_mask_sidecar(uploads, "rh_ai_ab_0_0.png", "main.png", "mask.png"); });
  EXPECT_FALSE(written);
  EXPECT_EQ(log.rfind("[RH-AI] 合成素材记录写入失败：", 0), 0u) << log;
}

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

// bench/repaint_pillow.py does every step with Pillow and numpy, under
// Debian's Python.
class MaskCrossCheck : public MaskFiles {
 protected:
  void SetUp() override {
    // Set-up installs both: without them the cross-check fails rather than
    // passing unseen.
    ASSERT_EQ(::lumidrel::testing::run_python("import PIL, numpy").exit_code, 0)
        << "the cross-check needs python3-pil and python3-numpy (scripts/deps.sh installs them)";
  }

  // Runs one step of the reference; its output image is read back.
  VImage reference(const std::vector<std::string>& args, const std::string& out) {
    std::vector<std::string> argv{LUMIDREL_REPAINT_REFERENCE};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back((dir_.path() / out).string());
    const auto run = ::lumidrel::testing::run_python(
        "import runpy, sys; sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')", argv);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return load(dir_.path() / out);
  }
  std::string file(const std::string& name, const VImage& image) {
    const fs::path path = dir_.path() / name;
    save(image, path);
    return path.string();
  }
};

// How far two images of one size are apart, per channel value, leaving out
// the pixels where skip(x, y) holds.
struct Agreement {
  int largest = 0;
  std::size_t beyond_one = 0;
};

Agreement compare(const VImage& ours, const VImage& theirs, const std::function<bool(int, int)>& skip = nullptr) {
  EXPECT_EQ(ours.width(), theirs.width());
  EXPECT_EQ(ours.height(), theirs.height());
  EXPECT_EQ(ours.bands(), theirs.bands());
  const auto a = bytes_of(ours);
  const auto b = bytes_of(theirs);
  Agreement agreement;
  if (a.size() != b.size()) return {255, a.size()};
  const int bands = ours.bands();
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto pixel = static_cast<int>(i / static_cast<std::size_t>(bands));
    if (skip && skip(pixel % ours.width(), pixel / ours.width())) continue;
    const int d = std::abs(a[i] - b[i]);
    agreement.largest = std::max(agreement.largest, d);
    if (d > 1) ++agreement.beyond_one;
  }
  return agreement;
}

// An irregular hole: an ellipse cut by the left border, a rectangle, and a
// thin diagonal stroke.
std::function<bool(int, int)> irregular_hole(int w, int h) {
  return [=](int x, int y) {
    const double ex = (x - 0.28 * w) / (0.34 * w);
    const double ey = (y - 0.5 * h) / (0.33 * h);
    const bool ellipse = ex * ex + ey * ey <= 1.0;
    const bool box = x >= 0.55 * w && x < 0.9 * w && y >= 0.15 * h && y < 0.75 * h;
    const bool stroke = std::abs((x - 0.2 * w) - 1.2 * (y - 0.05 * h)) < 0.02 * w;
    return ellipse || box || stroke;
  };
}

TEST_F(MaskCrossCheck, RampsGrowingAndWeightsAgreeWithTheReference) {
  struct Case {
    int w, h;
  } sizes[] = {{240, 160}, {900, 600}};  // at full size, and on a 600-px working copy
  for (const auto& size : sizes) {
    const VImage area = area_of(irregular_hole(size.w, size.h), size.w, size.h);
    const std::string area_file = file("area.png", area);
    // Without a working copy there is no resampling: the steps agree exactly.
    const int tolerance = size.w <= MASK_WORKING_SIZE ? 0 : 1;
    struct Step {
      const char* name;
      VImage ours;
      std::vector<std::string> args;
    } steps[] = {
        {"ramp 20", distance_ramp(area, 20), {"ramp", area_file, "20"}},
        {"ramp 3", distance_ramp(area, 3), {"ramp", area_file, "3"}},
        {"weight in 16", feather_weight(area, 16, FeatherDirection::in), {"weight", area_file, "16", "in"}},
        {"weight out 16", feather_weight(area, 16, FeatherDirection::out), {"weight", area_file, "16", "out"}},
        {"weight both 16", feather_weight(area, 16, FeatherDirection::both), {"weight", area_file, "16", "both"}},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h) + " " + step.name);
      const Agreement agreement = compare(step.ours, reference(step.args, "out.png"));
      EXPECT_LE(agreement.largest, tolerance);
    }

    // Growing thresholds the upscaled copy at 128. Upscaling a hard edge by
    // 1.5 puts every third pixel along it at 127.5 exactly, which the two
    // Lanczos implementations round apart (floating point here, 22-bit
    // fixed point in Pillow): such pixels come out 0 on one side and 255 on
    // the other. Every disagreement must be such an edge pixel.
    SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h) + " grow 9");
    const auto ours = bytes_of(grow_redraw(area, 9));
    const auto theirs = bytes_of(reference({"grow", area_file, "9"}, "out.png"));
    ASSERT_EQ(ours.size(), theirs.size());
    std::size_t edge = 0;
    std::size_t flipped = 0;
    for (int y = 1; y + 1 < size.h; ++y)
      for (int x = 1; x + 1 < size.w; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * size.w + x;
        const bool on_edge = theirs[i - 1] != theirs[i + 1] || theirs[i - size.w] != theirs[i + size.w] ||
                             theirs[i - 1] != theirs[i] || theirs[i + 1] != theirs[i] ||
                             theirs[i - size.w] != theirs[i] || theirs[i + size.w] != theirs[i];
        edge += on_edge ? 1 : 0;
        if (ours[i] == theirs[i]) continue;
        ++flipped;
        EXPECT_TRUE(on_edge) << x << "," << y;
      }
    if (size.w <= MASK_WORKING_SIZE) {
      EXPECT_EQ(flipped, 0u);
    }
    EXPECT_LT(flipped * 5, edge);
  }
}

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
