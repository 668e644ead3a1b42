/*
 * Checks the size helpers against an independent statement of the provider's limits, the published
 * ratio-by-tier table and worked examples. Ratio and resolution text is normalised first, then
 * resolve_generation_size maps a ratio and tier to a "WxH" string, either from RESOLUTION_SIZES or
 * by a computed size that grid_align snaps to multiples of 16. A second family of helpers
 * (rh_ai_size_table, rh_ai_image_megapixels, rh_ai_image_target_size) works from its own per-tier
 * tables, including a fourth tier. Sizes produced from the table and by computation are fed back
 * through parse_size_text and the limit checks.
 */
#include "imaging/generation_sizes.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

namespace lumidrel::imaging {
namespace {

// Every limit a provider puts on a size, checked independently of the code
// that computes the sizes.
void expect_within_provider_limits(const std::string& size_str, const std::string& context) {
  SCOPED_TRACE(context + " -> " + size_str);
  // ASSERT here returns from this helper only, so a size that fails to parse skips its remaining
  // checks while the caller's loop goes on.
  auto size = parse_size_text(size_str);
  ASSERT_TRUE(size.has_value());
  // The limits are both edges multiples of 16, a long edge of at most 3840, an area from 655360 to
  // 8294400 pixels, and at most 100:1. For example, 3840x2160 sits exactly on the area ceiling and
  // 1024x640 exactly on the floor.
  EXPECT_EQ(size->width % 16, 0);
  EXPECT_EQ(size->height % 16, 0);
  const std::int64_t long_edge = std::max(size->width, size->height);
  const std::int64_t short_edge = std::min(size->width, size->height);
  EXPECT_LE(long_edge, 3840);
  EXPECT_GE(size->width * size->height, 655360);
  EXPECT_LE(size->width * size->height, 8294400);
  EXPECT_LE(long_edge, 100 * short_edge);
}

// One published row: a ratio label and its 1k, 2k and 4k sizes in that order, matching the tiers
// array of the test below.
struct OfficialCase {
  const char* ratio;
  const char* sizes[3];
};

// The official table as published, row by row.
const OfficialCase OFFICIAL[] = {
    {"1:1", {"1024x1024", "2048x2048", "2880x2880"}}, {"2:3", {"1024x1536", "1440x2160", "2304x3456"}},
    {"3:2", {"1536x1024", "2160x1440", "3456x2304"}}, {"3:4", {"768x1024", "1536x2048", "2400x3200"}},
    {"4:3", {"1024x768", "2048x1536", "3200x2400"}},  {"4:5", {"816x1024", "1632x2048", "2576x3216"}},
    {"5:4", {"1024x816", "2048x1632", "3216x2576"}},  {"9:16", {"720x1280", "1440x2560", "2160x3840"}},
    {"16:9", {"1280x720", "2560x1440", "3840x2160"}}, {"21:9", {"1344x576", "2464x1056", "3808x1632"}},
    {"1:2", {"640x1280", "1280x2560", "1920x3840"}},  {"2:1", {"1280x640", "2560x1280", "3840x1920"}},
    {"1:3", {"480x1440", "848x2544", "1280x3840"}},   {"3:1", {"1440x480", "2544x848", "3840x1280"}},
    {"3:7", {"576x1344", "1056x2464", "1632x3808"}},  {"7:3", {"1344x576", "2464x1056", "3808x1632"}},
};

TEST(GenerationSizes, EveryOfficialRatioAndTierResolvesToItsTableSize) {
  const char* tiers[] = {"1k", "2k", "4k"};
  // Count and order are both checked, so RESOLUTION_SIZES cannot gain, lose or reorder a row
  // without failing here.
  ASSERT_EQ(std::size(OFFICIAL), RESOLUTION_SIZES.size());
  for (std::size_t row = 0; row < std::size(OFFICIAL); ++row) {
    EXPECT_EQ(RESOLUTION_SIZES[row].ratio, OFFICIAL[row].ratio) << "table order";
    for (int t = 0; t < 3; ++t) {
      std::string got = resolve_generation_size(OFFICIAL[row].ratio, tiers[t]);
      EXPECT_EQ(got, OFFICIAL[row].sizes[t]) << OFFICIAL[row].ratio << " " << tiers[t];
      // Each table size must also pass the independent limit checks, so a wrong published entry
      // would show as well.
      expect_within_provider_limits(got, std::string(OFFICIAL[row].ratio) + " " + tiers[t]);
    }
  }
}

TEST(GenerationSizes, RatioNormalisation) {
  struct Case {
    const char* input;
    const char* label;
  } cases[] = {
      {"16x9", "16:9"},       {"  16:9  ", "16:9"},
      {"16 : 9", "16:9"},     {"32:18", "16:9"},
      {"16X9", "16:9"},       {"21:9", "21:9"},
      {"42:18", "7:3"},       {"7:3", "7:3"},
      {"2:4", "1:2"},         {"010:5", "2:1"},
      {"100:1", "100:1"},     {"1:100", "1:100"},
      {"195:422", "195:422"}, {"999999999:999999998", "999999999:999999998"},
  };
  // Reduction is by the greatest common divisor (32:18 to 16:9, 42:18 to 7:3). An x or X separator
  // and spaces around it are accepted, and leading zeros are dropped, as 010:5 reduces to 2:1.
  for (const auto& c : cases) EXPECT_EQ(normalize_ratio(c.input), c.label) << c.input;
}

TEST(GenerationSizes, RatioNormalisationErrors) {
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {"", "图片比例无效"},
      {"16", "图片比例无效"},
      {"1:2:3", "图片比例无效"},
      {"16:", "图片比例无效"},
      {"1.5:1", "图片比例无效"},
      {"-1:2", "图片比例无效"},
      {"a:b", "图片比例无效"},
      {"１６:９", "图片比例无效"},
      {"1234567890:1", "图片比例无效"},  // ten digits: refused before any arithmetic
      {"0000000001:1", "图片比例无效"},
      {"0:5", "图片比例必须使用正整数"},
      {"5:0", "图片比例必须使用正整数"},
      {"101:1", "图片比例的长边与短边不能超过 100:1"},
      {"1:101", "图片比例的长边与短边不能超过 100:1"},
      {"999999999:1", "图片比例的长边与短边不能超过 100:1"},
  };
  // Each term is limited to nine digits counted with leading zeros, so 0000000001:1 fails like
  // 1234567890:1. Zero terms and ratios past 100:1 get their own messages, but every failure
  // carries the code INVALID_RATIO and the kind InvalidValue.
  for (const auto& c : cases) {
    try {
      normalize_ratio(c.input);
      ADD_FAILURE() << "accepted " << c.input;
    } catch (const GenerationOptionsError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.input;
      EXPECT_EQ(e.code(), "INVALID_RATIO");
      EXPECT_EQ(e.kind(), core::ErrorKind::InvalidValue);
    }
  }
}

// Only surrounding whitespace is trimmed and case is folded. Inner spaces, other tiers and plain
// pixel counts are refused with INVALID_RESOLUTION.
TEST(GenerationSizes, ResolutionNormalisation) {
  EXPECT_EQ(normalize_resolution("2K"), "2k");
  EXPECT_EQ(normalize_resolution("  2k \t"), "2k");
  EXPECT_EQ(normalize_resolution("4K"), "4k");
  for (const char* bad : {"3k", "", "2 k", "8k", "2000"}) {
    try {
      normalize_resolution(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const GenerationOptionsError& e) {
      EXPECT_STREQ(e.what(), "清晰度必须是 1k、2k 或 4k");
      EXPECT_EQ(e.code(), "INVALID_RESOLUTION");
    }
  }
}

// The same failure is caught both as core::InvalidValueError and as ImageGenerationError, and
// through core::AppError it reports its kind and code.
TEST(GenerationSizes, OptionsErrorsAreInvalidValuesAndGenerationErrors) {
  EXPECT_THROW(resolve_generation_size("0:1", "2k"), core::InvalidValueError);
  EXPECT_THROW(resolve_generation_size("1:1", "3k"), ImageGenerationError);
  try {
    resolve_generation_size("1:1", "3k");
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.kind(), core::ErrorKind::InvalidValue);
    EXPECT_EQ(e.code(), "INVALID_RESOLUTION");
  }
}

TEST(GenerationSizes, CustomRatioExamples) {
  struct Case {
    const char* ratio;
    const char* tier;
    const char* size;
  } cases[] = {
      {"10:1", "1k", "2560x256"},        // pixel floor pushes past the tier's edge
      {"7:5", "2k", "2464x1760"},        //
      {"2048:1365", "2k", "2560x1712"},  // coprime terms: closest-size search
      {"6:5", "4k", "3072x2560"},        // edge scale 40 lowered to 32 by the pixel ceiling
      {"195:422", "2k", "1184x2560"},    //
      {"620:877", "1k", "912x1280"},     //
      {"43:18", "2k", "2064x864"},       //
      {"22:1", "1k", "3728x176"},        //
      {"22:1", "2k", "3728x176"},        //
      {"22:1", "4k", "3840x176"},        //
      {"1:22", "4k", "176x3840"},        //
  };
  // 10:1 at 1k lands on 2560x256, exactly the 655360-pixel floor. For 6:5 at 4k, 3840x3200 would
  // hold 12288000 pixels, over the 8294400 ceiling, and so would the next 6:5 multiples of 16,
  // 3264x2720 and 3168x2640. The result 3072x2560 holds 7864320.
  for (const auto& c : cases) EXPECT_EQ(resolve_generation_size(c.ratio, c.tier), c.size) << c.ratio << " " << c.tier;
}

// With the long edge capped at 3840, a short edge of 160 gives 614400 pixels, under the floor, so
// 176 (675840 pixels) is the narrowest edge possible. These steep ratios therefore end at 3840x176
// in each tier.
TEST(GenerationSizes, RatiosBeyondAbout23To1EndAtTheWidestSize) {
  for (const char* tier : {"1k", "2k", "4k"}) {
    EXPECT_EQ(resolve_generation_size("100:1", tier), "3840x176") << tier;
    EXPECT_EQ(resolve_generation_size("1:100", tier), "176x3840") << tier;
    EXPECT_EQ(resolve_generation_size("160:7", tier), "3840x176") << tier;
    EXPECT_EQ(resolve_generation_size("50:1", tier), "3840x176") << tier;
  }
}

TEST(GenerationSizes, CustomRatiosMeetEveryProviderLimit) {
  std::vector<std::string> ratios;
  for (int w = 1; w <= 60; ++w)
    for (int h = 1; h <= 60; ++h)
      if (std::gcd(w, h) == 1) ratios.push_back(std::to_string(w) + ":" + std::to_string(h));
  for (const char* r : {"100:1", "1:100", "99:1", "100:99", "2048:1365", "1365:2048", "620:877", "997:991", "4093:4091",
                        "65537:65521", "999999999:999999998", "999999998:999999999", "123456789:98765432",
                        "99999999:999999999", "3840:2161", "7:1000"})
    ratios.emplace_back(r);
  for (const auto& ratio : ratios) {
    for (const char* tier : {"1k", "2k", "4k"}) {
      std::string size;
      try {
        size = resolve_generation_size(ratio, tier);
      } catch (const GenerationOptionsError&) {
        continue;  // beyond 100:1
      }
      expect_within_provider_limits(size, ratio + " " + tier);
    }
  }
}

TEST(GenerationSizes, GridAlignmentRoundsHalvesToEven) {
  EXPECT_EQ(grid_align(24), 32);  // 1.5 -> 2
  EXPECT_EQ(grid_align(40), 32);  // 2.5 -> 2
  EXPECT_EQ(grid_align(56), 64);  // 3.5 -> 4
  EXPECT_EQ(grid_align(8), 16);   // 0.5 -> 0, raised to 16
  EXPECT_EQ(grid_align(0), 16);
  EXPECT_EQ(grid_align(1462.857), 1456);
}

TEST(GenerationSizes, RunningHubTierTables) {
  struct Row {
    const char* ratio;
    PixelSize k1, k2, k3, k4;
  } rows[] = {
      {"1:1", {1024, 1024}, {2048, 2048}, {2432, 2432}, {2880, 2880}},
      {"16:9", {1280, 720}, {2048, 1152}, {2800, 1584}, {3840, 2160}},
      {"9:16", {720, 1280}, {1152, 2048}, {1584, 2800}, {2160, 3840}},
      {"4:3", {1152, 864}, {2304, 1728}, {2736, 2064}, {3264, 2448}},
      {"3:4", {864, 1152}, {1728, 2304}, {2064, 2736}, {2448, 3264}},
      {"3:2", {1536, 1024}, {2048, 1360}, {2672, 1776}, {3504, 2336}},
      {"2:3", {1024, 1536}, {1360, 2048}, {1776, 2672}, {2336, 3504}},
      {"5:4", {1120, 896}, {2240, 1792}, {2672, 2144}, {3200, 2560}},
      {"4:5", {896, 1120}, {1792, 2240}, {2144, 2672}, {2560, 3200}},
      {"21:9", {1456, 624}, {2912, 1248}, {3344, 1440}, {3840, 1648}},
  };
  // The tier text is matched without regard to case but is not trimmed, so " 2K" and "8K" give an
  // empty table while the empty string selects 2K. Only 1K carries 9:21, which makes its 11 rows.
  auto k1 = rh_ai_size_table("1K");
  auto k2 = rh_ai_size_table("");  // empty means 2K
  auto k3 = rh_ai_size_table("3k");
  auto k4 = rh_ai_size_table("4K");
  EXPECT_EQ(k1.size(), 11u);
  EXPECT_EQ(k2.size(), 10u);
  EXPECT_EQ(k3.size(), 10u) << "the derived tier has exactly the ten ratios of 2K";
  EXPECT_EQ(k4.size(), 10u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ratio);
    EXPECT_EQ(find_size(k1, row.ratio), row.k1);
    EXPECT_EQ(find_size(k2, row.ratio), row.k2);
    EXPECT_EQ(find_size(k3, row.ratio), row.k3);
    EXPECT_EQ(find_size(k4, row.ratio), row.k4);
  }
  EXPECT_EQ(find_size(k1, "9:21"), (PixelSize{624, 1456}));
  EXPECT_FALSE(find_size(k3, "9:21").has_value());
  EXPECT_TRUE(rh_ai_size_table("8K").empty());
  EXPECT_TRUE(rh_ai_size_table(" 2K").empty());
}

TEST(GenerationSizes, Megapixels) {
  struct Case {
    const char* tier;
    const char* ratio;
    double megapixels;
  } cases[] = {
      {"1K", "1:1", 1.0},        {"2K", "1:1", 4.2},  {"3K", "1:1", 5.9},  {"4K", "1:1", 8.3},
      {"2K", "16:9", 2.4},       {"8K", "16:9", 2.4}, {"", "16:9", 2.4},   {"2K", "原始比例", 4.2},
      {"4K", " 原始比例 ", 8.3}, {"1K", "", 1.0},     {"1K", "5:7", 4.2},  {"3K", "1:2", 4.2},
      {"4K", "2:1", 4.2},        {"1K", "9:21", 0.9}, {"3K", "9:21", 4.2}, {"3k", "21:9", 4.8},
      {"1K", " 16:9 ", 0.9},
  };
  // The result is the table size's area in millions of pixels to one decimal: 2048x1152 gives 2.4
  // and 3344x1440 gives 4.8. An unknown or empty tier reads as 2K and the ratio is trimmed. An
  // empty or non-numeric ratio takes the tier's 1:1 size, and a ratio missing from the tier's
  // table gives 4.2, the 2K 1:1 area.
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(rh_ai_image_megapixels(c.tier, c.ratio), c.megapixels) << c.tier << " " << c.ratio;
}

TEST(GenerationSizes, TargetSizeForAMainImage) {
  struct Case {
    const char* tier;
    std::int64_t w, h;
    PixelSize expected;
  } cases[] = {
      {"2K", 3000, 2000, {2048, 1360}},                                   // exact label in the table
      {"2K", 7000, 5000, {2048, 1456}},                                   // landscape outside the table
      {"4K", 5000, 7000, {2064, 2880}},                                   // portrait outside the table
      {"3K", 1000, 1000, {2432, 2432}}, {"9K", 1600, 900, {2048, 1152}},  // unknown tier uses 2K
      {"1K", 624, 1456, {432, 1024}},  // reduces to 3:7, which the table spells 9:21 only
      {"2K", 100, 100000, {16, 2048}},  {"2K", 0, 100, {0, 0}},          {"2K", 100, -1, {0, 0}},
  };
  // With no matching row, the long edge takes the tier's 1:1 edge and the short edge is scaled and
  // grid-aligned. For example, 7000x5000 at 2K gives 2048 by 2048 x 5/7 = 1462.86, aligned to
  // 1456. 624x1456 reduces to 3:7, which does not match the 9:21 row, so 1K gives 1024 x 3/7 =
  // 438.86, aligned to 432. A non-positive edge gives 0x0.
  for (const auto& c : cases)
    EXPECT_EQ(rh_ai_image_target_size(c.tier, c.w, c.h), c.expected) << c.tier << " " << c.w << "x" << c.h;
}

// Both agree on a lowercase x between two positive integers with nothing after it. Zero,
// negatives, an uppercase X and stray text give no value.
TEST(GenerationSizes, SizeTextRoundTrip) {
  EXPECT_EQ(size_text({2160, 1440}), "2160x1440");
  EXPECT_EQ(parse_size_text("2160x1440"), (PixelSize{2160, 1440}));
  for (const char* bad : {"", "x", "2160x", "x1440", "2160X1440", "2160x1440x", "0x10", "-5x10", "a x b"})
    EXPECT_FALSE(parse_size_text(bad).has_value()) << bad;
}

}  // namespace
}  // namespace lumidrel::imaging
