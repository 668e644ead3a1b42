/*
 * Turns a user's ratio and tier into a pixel size and holds the RunningHub tier tables.
 * resolve_generation_pixels normalises the ratio and tier and tries the official table. On a miss
 * it reduces the ratio and calls custom_ratio_size, which falls back to closest_size_for_ratio and
 * then to widest_achievable_size. The RunningHub functions build a SizeTable per tier, deriving 3K
 * from 2K and 4K. They use it for megapixel figures and upload target sizes.
 */
#include "imaging/generation_sizes.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "core/numbers.hpp"
#include "core/text.hpp"

namespace lumidrel::imaging {

namespace core = lumidrel::core;

namespace {

// Ratio terms have up to nine digits each, so their products need more than
// 64 bits once squared scales come in.
__extension__ using wide = __int128;

// Machine codes carried by GenerationOptionsError beside the user message.
constexpr std::string_view INVALID_RATIO = "INVALID_RATIO";
constexpr std::string_view INVALID_RESOLUTION = "INVALID_RESOLUTION";
constexpr std::size_t MAX_RATIO_DIGITS = 9;

[[noreturn]] void ratio_error(std::string message) {
  throw GenerationOptionsError(std::move(message), std::string(INVALID_RATIO));
}

struct Ratio {
  std::int64_t w = 0;
  std::int64_t h = 0;
};

// The two terms of a normalised label ("16:9").
Ratio ratio_terms(std::string_view label) {
  auto colon = label.find(':');
  Ratio r;
  // Expects a label from normalize_ratio (one colon, digits on both sides), so parse errors are
  // not checked.
  std::from_chars(label.data(), label.data() + colon, r.w);
  std::from_chars(label.data() + colon + 1, label.data() + label.size(), r.h);
  return r;
}

std::string label_of(std::int64_t w, std::int64_t h) { return std::to_string(w) + ":" + std::to_string(h); }

std::size_t tier_index(std::string_view tier) {
  for (std::size_t i = 0; i < RESOLUTION_TIERS.size(); ++i)
    if (RESOLUTION_TIERS[i] == tier) return i;
  // The table size serves as the not-found index; the match is exact, so callers lower-case first.
  return RESOLUTION_TIERS.size();
}

wide pixels_of(std::int64_t w, std::int64_t h) { return static_cast<wide>(w) * h; }

bool within_pixel_limits(wide pixels) { return pixels >= PROVIDER_MIN_PIXELS && pixels <= PROVIDER_MAX_PIXELS; }

}  // namespace

// 21:9 and 7:3 carry the same sizes because they are one ratio: normalize_ratio keeps "21:9" as a
// preferred label but reduces "42:18" to "7:3".
const std::array<ResolutionRow, 16> RESOLUTION_SIZES = {{
    {"1:1", {"1024x1024", "2048x2048", "2880x2880"}},
    {"2:3", {"1024x1536", "1440x2160", "2304x3456"}},
    {"3:2", {"1536x1024", "2160x1440", "3456x2304"}},
    {"3:4", {"768x1024", "1536x2048", "2400x3200"}},
    {"4:3", {"1024x768", "2048x1536", "3200x2400"}},
    {"4:5", {"816x1024", "1632x2048", "2576x3216"}},
    {"5:4", {"1024x816", "2048x1632", "3216x2576"}},
    {"9:16", {"720x1280", "1440x2560", "2160x3840"}},
    {"16:9", {"1280x720", "2560x1440", "3840x2160"}},
    {"21:9", {"1344x576", "2464x1056", "3808x1632"}},
    {"1:2", {"640x1280", "1280x2560", "1920x3840"}},
    {"2:1", {"1280x640", "2560x1280", "3840x1920"}},
    {"1:3", {"480x1440", "848x2544", "1280x3840"}},
    {"3:1", {"1440x480", "2544x848", "3840x1280"}},
    {"3:7", {"576x1344", "1056x2464", "1632x3808"}},
    {"7:3", {"1344x576", "2464x1056", "3808x1632"}},
}};

// The 9:21 row has only a 1K size; its zero-width 2K and 4K entries are skipped by
// rh_ai_size_table.
const std::array<TierRow, 11> OFFICIAL_PIXEL_SIZES = {{
    {"1:1", {1024, 1024}, {2048, 2048}, {2880, 2880}},
    {"16:9", {1280, 720}, {2048, 1152}, {3840, 2160}},
    {"9:16", {720, 1280}, {1152, 2048}, {2160, 3840}},
    {"4:3", {1152, 864}, {2304, 1728}, {3264, 2448}},
    {"3:4", {864, 1152}, {1728, 2304}, {2448, 3264}},
    {"3:2", {1536, 1024}, {2048, 1360}, {3504, 2336}},
    {"2:3", {1024, 1536}, {1360, 2048}, {2336, 3504}},
    {"5:4", {1120, 896}, {2240, 1792}, {3200, 2560}},
    {"4:5", {896, 1120}, {1792, 2240}, {2560, 3200}},
    {"21:9", {1456, 624}, {2912, 1248}, {3840, 1648}},
    {"9:21", {624, 1456}, {}, {}},
}};

std::string size_text(PixelSize size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

std::optional<PixelSize> parse_size_text(std::string_view text) {
  auto x = text.find('x');
  if (x == std::string_view::npos || x == 0 || x + 1 >= text.size()) return std::nullopt;
  PixelSize size;
  auto [wend, werr] = std::from_chars(text.data(), text.data() + x, size.width);
  auto [hend, herr] = std::from_chars(text.data() + x + 1, text.data() + text.size(), size.height);
  // The whole text must be consumed on both sides of the first 'x', so "12x8px" is refused; "-5x3"
  // parses but then fails the positive check.
  if (werr != std::errc() || herr != std::errc() || wend != text.data() + x || hend != text.data() + text.size())
    return std::nullopt;
  if (size.width < 1 || size.height < 1) return std::nullopt;
  return size;
}

std::optional<PixelSize> find_size(const SizeTable& table, std::string_view ratio) {
  for (const auto& [label, size] : table)
    if (label == ratio) return size;
  return std::nullopt;
}

std::int64_t grid_align(double value) {
  // 1000 gives 62.5 units, rounded to 62, so 992; 8 gives 0.5, rounded to 0, then raised to 16.
  std::int64_t aligned = core::round_half_even(value / static_cast<double>(GRID_UNIT)) * GRID_UNIT;
  return std::max(aligned, GRID_UNIT);
}

std::string normalize_ratio(std::string_view ratio) {
  std::string text = core::to_lower_ascii(core::trim(ratio));
  // Lower-casing first lets "16X9" become "16:9".
  std::replace(text.begin(), text.end(), 'x', ':');
  auto parts = core::split(text, ':');
  // Exactly two parts are required, so "1:2:3" is refused.
  if (parts.size() != 2) ratio_error("图片比例无效");
  std::array<std::int64_t, 2> terms{};
  for (std::size_t i = 0; i < 2; ++i) {
    std::string_view part = core::trim(parts[i]);
    // More than nine digits is no ratio anyone means, and would overflow.
    if (part.empty() || part.size() > MAX_RATIO_DIGITS) ratio_error("图片比例无效");
    if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      ratio_error("图片比例无效");
    // Digits only and at most nine of them, so the parse cannot overflow or fail.
    std::from_chars(part.data(), part.data() + part.size(), terms[i]);
  }
  auto [w, h] = terms;
  if (w < 1 || h < 1) ratio_error("图片比例必须使用正整数");
  // With a limit of 100, "100:1" passes and "101:1" is refused.
  if (std::max(w, h) > PROVIDER_MAX_RATIO * std::min(w, h)) ratio_error("图片比例的长边与短边不能超过 100:1");
  std::string label = label_of(w, h);
  // Preferred labels are returned unreduced; others are reduced. "09:16" yields terms 9 and 16,
  // hence "9:16"; "42:18" reduces by 6 to "7:3".
  if (std::find(PREFERRED_RATIOS.begin(), PREFERRED_RATIOS.end(), label) != PREFERRED_RATIOS.end()) return label;
  std::int64_t g = std::gcd(w, h);
  return label_of(w / g, h / g);
}

std::string normalize_resolution(std::string_view resolution) {
  // Lower-casing lets "2K" pass as "2k".
  std::string tier = core::to_lower_ascii(core::trim(resolution));
  if (tier_index(tier) == RESOLUTION_TIERS.size())
    throw GenerationOptionsError("清晰度必须是 1k、2k 或 4k", std::string(INVALID_RESOLUTION));
  return tier;
}

std::optional<PixelSize> official_size(std::string_view ratio, std::string_view tier) {
  std::size_t t = tier_index(tier);
  if (t == RESOLUTION_TIERS.size()) return std::nullopt;
  // The ratio must match a row exactly, so only normalised labels hit.
  for (const auto& row : RESOLUTION_SIZES)
    if (row.ratio == ratio) return parse_size_text(row.sizes[t]);
  return std::nullopt;
}

PixelSize widest_achievable_size(std::int64_t w, std::int64_t h) {
  // The shortest short edge that still reaches the pixel floor at the longest
  // edge: 16 × ceil(655360 / 3840 / 16) = 176.
  const std::int64_t row_block = PROVIDER_MAX_EDGE * GRID_UNIT;
  // 3840 × 176 = 675840, which reaches the 655360 floor, whereas 3840 × 160 does not.
  const std::int64_t short_edge = GRID_UNIT * ((PROVIDER_MIN_PIXELS + row_block - 1) / row_block);
  if (w >= h) return {PROVIDER_MAX_EDGE, short_edge};
  return {short_edge, PROVIDER_MAX_EDGE};
}

PixelSize closest_size_for_ratio(std::int64_t w, std::int64_t h, std::int64_t target) {
  const double t = static_cast<double>(w) / static_cast<double>(h);
  const bool landscape = w >= h;
  // aspect is at least 1, so dividing the long edge by it gives the short edge in either
  // orientation.
  const double aspect = std::max(t, 1.0 / t);

  bool found = false;
  PixelSize best;
  std::int64_t best_distance = 0;
  double best_error = 0;
  std::int64_t best_pixels = 0;
  std::int64_t best_long = 0;
  for (std::int64_t long_edge = GRID_UNIT; long_edge <= PROVIDER_MAX_EDGE; long_edge += GRID_UNIT) {
    std::int64_t short_edge = grid_align(static_cast<double>(long_edge) / aspect);
    PixelSize size = landscape ? PixelSize{long_edge, short_edge} : PixelSize{short_edge, long_edge};
    std::int64_t pixels = size.width * size.height;
    if (!within_pixel_limits(pixels)) continue;
    // Relative deviation of the achieved ratio from the requested one; 0 means exact.
    double error = std::fabs((static_cast<double>(size.width) / static_cast<double>(size.height)) / t - 1.0);
    std::int64_t distance = std::llabs(long_edge - target);
    // Nearest to the tier's edge first; then the truest ratio, the most
    // pixels, the longer edge.
    bool better =
        !found || distance < best_distance ||
        (distance == best_distance &&
         (error < best_error ||
          (error == best_error && (pixels > best_pixels || (pixels == best_pixels && long_edge > best_long)))));
    if (better) {
      found = true;
      best = size;
      best_distance = distance;
      best_error = error;
      best_pixels = pixels;
      best_long = long_edge;
    }
  }
  // Fallback when no grid size fits the pixel limits. At 100:1 every short edge rounds to 48 or
  // less (3840 / 100 = 38.4 rounds to 32), always below the pixel floor.
  if (!found) return widest_achievable_size(w, h);
  return best;
}

PixelSize custom_ratio_size(std::int64_t w, std::int64_t h, std::int64_t target) {
  const std::int64_t long_term = std::max(w, h);
  const wide area = pixels_of(w, h);
  // w × h × (16s)² ≥ 655360  ⇔  w × h × s² ≥ 2560, and likewise for the ceiling.
  const wide min_area_units = PROVIDER_MIN_PIXELS / (GRID_UNIT * GRID_UNIT);
  const wide max_area_units = PROVIDER_MAX_PIXELS / (GRID_UNIT * GRID_UNIT);

  // Sizes are 16·w·s by 16·h·s, so the ratio stays exact. For 5:3 at 2k: s = 2560 / 80 = 32,
  // giving 2560x1536.
  std::int64_t s_edge = target / (GRID_UNIT * long_term);
  std::int64_t s_min = 1;
  while (area * s_min * s_min < min_area_units) ++s_min;
  std::int64_t s = std::max(s_edge, s_min);

  auto size_for = [&](std::int64_t scale) {
    return std::pair<wide, wide>{static_cast<wide>(GRID_UNIT) * w * scale, static_cast<wide>(GRID_UNIT) * h * scale};
  };
  auto [sw, sh] = size_for(s);
  if (std::max(sw, sh) > PROVIDER_MAX_EDGE || sw * sh > PROVIDER_MAX_PIXELS) {
    std::int64_t edge_cap = PROVIDER_MAX_EDGE / (GRID_UNIT * long_term);
    std::int64_t pixel_cap = 0;
    while (area * (pixel_cap + 1) * (pixel_cap + 1) <= max_area_units) ++pixel_cap;
    s = std::min({s, edge_cap, pixel_cap});
    std::tie(sw, sh) = size_for(s);
  }
  // For 100:1 at 4k, s = 6 is capped by the edge to 2, giving 3200x32, below the floor, so the
  // grid search takes over.
  if (s < 1 || sw * sh < PROVIDER_MIN_PIXELS) return closest_size_for_ratio(w, h, target);
  return {static_cast<std::int64_t>(sw), static_cast<std::int64_t>(sh)};
}

PixelSize resolve_generation_pixels(std::string_view ratio, std::string_view resolution) {
  const std::string label = normalize_ratio(ratio);
  const std::string tier = normalize_resolution(resolution);
  if (auto official = official_size(label, tier)) return *official;
  auto [w, h] = ratio_terms(label);
  std::int64_t g = std::gcd(w, h);
  // The label's terms are reduced before use, as custom_ratio_size expects; the tier index picks
  // the long-edge target.
  return custom_ratio_size(w / g, h / g, RESOLUTION_TARGET_EDGES[tier_index(tier)]);
}

std::string resolve_generation_size(std::string_view ratio, std::string_view resolution) {
  return size_text(resolve_generation_pixels(ratio, resolution));
}

SizeTable rh_ai_size_table(std::string_view tier) {
  // An empty tier means 2K; upper-casing lets "2k" match. An unknown tier yields an empty table.
  const std::string key = tier.empty() ? std::string("2K") : core::to_upper_ascii(tier);
  SizeTable table;
  // Pointer to member selects one tier column; zero-width entries are left out.
  auto column = [&](PixelSize TierRow::*entry) {
    for (const auto& row : OFFICIAL_PIXEL_SIZES)
      if ((row.*entry).width > 0) table.emplace_back(std::string(row.ratio), row.*entry);
  };
  if (key == "1K") {
    column(&TierRow::k1);
  } else if (key == "2K") {
    column(&TierRow::k2);
  } else if (key == "4K") {
    column(&TierRow::k4);
  } else if (key == "3K") {
    // Halfway between 2K and 4K on a log scale: the geometric mean of each
    // dimension, on the 16-pixel grid.
    for (const auto& row : OFFICIAL_PIXEL_SIZES) {
      if (row.k2.width == 0 || row.k4.width == 0) continue;
      double width = std::sqrt(static_cast<double>(row.k2.width * row.k4.width));
      double height = std::sqrt(static_cast<double>(row.k2.height * row.k4.height));
      // For 16:9: √(2048·3840) ≈ 2804.3 rounds to 2800 and √(1152·2160) ≈ 1577.4 rounds to 1584.
      // Rows missing 2K or 4K (9:21) get no 3K entry.
      table.emplace_back(std::string(row.ratio), PixelSize{grid_align(width), grid_align(height)});
    }
  }
  return table;
}

double rh_ai_image_megapixels(std::string_view tier, std::string_view ratio) {
  const std::string key = tier.empty() ? std::string("2K") : core::to_upper_ascii(tier);
  std::string ratio_key(core::trim(ratio));
  // A blank ratio or the special label is looked up as 1:1.
  if (ratio_key.empty() || ratio_key == "原始比例") ratio_key = "1:1";

  // 3K exists exactly for the ratios that 2K and 4K both hold; every other
  // miss (and every unknown tier) falls back to 2K, then to 2048x2048.
  std::optional<PixelSize> size = find_size(rh_ai_size_table(key), ratio_key);
  if (!size) size = find_size(rh_ai_size_table("2K"), ratio_key);
  PixelSize chosen = size.value_or(PixelSize{2048, 2048});
  // Tenths of a megapixel: the pixel count over 100000, rounded halves to even.
  double tenths = static_cast<double>(chosen.width * chosen.height) / 100000.0;
  return static_cast<double>(core::round_half_even(tenths)) / 10.0;
}

PixelSize rh_ai_image_target_size(std::string_view tier, std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0) return {0, 0};
  SizeTable table = rh_ai_size_table(tier);
  // An unknown tier is handled as 2K.
  if (table.empty()) table = rh_ai_size_table("2K");
  std::int64_t g = std::gcd(width, height);
  // The reduced ratio is tried exactly: 1920x1080 reduces by 120 to 16:9 and takes the table's
  // size.
  if (auto exact = find_size(table, label_of(width / g, height / g))) return *exact;
  // Other ratios take the tier's square long edge. At 2K, 1000x700 gives 2048 by
  // grid_align(1433.6) = 1440.
  auto square = find_size(table, "1:1").value_or(PixelSize{2048, 2048});
  const std::int64_t long_edge = std::max(square.width, square.height);
  auto scaled = [&](std::int64_t num, std::int64_t den) {
    return grid_align(static_cast<double>(static_cast<wide>(long_edge) * num) / static_cast<double>(den));
  };
  if (width >= height) return {long_edge, scaled(height, width)};
  return {scaled(width, height), long_edge};
}

}  // namespace lumidrel::imaging
