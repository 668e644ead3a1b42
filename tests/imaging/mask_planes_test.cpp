#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imaging/mask_compositing.hpp"
#include "imaging/mask_fixtures.hpp"

namespace lumidrel::imaging::mask_tests {
namespace {

using fixtures::ImagingTest;
using vips::VImage;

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

// ---- cross-check with the Pillow reference ---------------------------------------------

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

}  // namespace
}  // namespace lumidrel::imaging::mask_tests
