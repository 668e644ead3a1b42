#pragma once
// Output sizes for generated images: the official size table with the
// providers' limits, the RunningHub tier table with its derived 3K tier, and
// the ratio and tier rules that lead from a user's two choices to a pixel size.
// Everything here is a pure function of its inputs.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace lumidrel::imaging {

// A failure of image generation or preparation: user message, machine code,
// and its kind (an invalid value unless said otherwise).
class ImageGenerationError : public virtual core::AppError {
 public:
  ImageGenerationError(std::string message, std::string code, core::ErrorKind kind = core::ErrorKind::InvalidValue)
      : AppError(kind, std::move(message), std::move(code)) {}
};

// Bad generation options (ratio, tier, ...). It is an invalid value as well,
// so handlers that refuse invalid input catch it too.
class GenerationOptionsError : public ImageGenerationError, public core::InvalidValueError {
 public:
  GenerationOptionsError(std::string message, std::string code)
      : AppError(core::ErrorKind::InvalidValue, message, code),
        ImageGenerationError(message, code),
        InvalidValueError(message, code) {}
};

struct PixelSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// "2160x1440" for {2160, 1440}, and back; parse gives nullopt for anything else.
std::string size_text(PixelSize size);
std::optional<PixelSize> parse_size_text(std::string_view text);

// Provider limits: every size resolve_generation_size returns meets them all.
inline constexpr std::int64_t GRID_UNIT = 16;
inline constexpr std::int64_t PROVIDER_MAX_EDGE = 3840;
inline constexpr std::int64_t PROVIDER_MIN_PIXELS = 655360;
inline constexpr std::int64_t PROVIDER_MAX_PIXELS = 8294400;
inline constexpr std::int64_t PROVIDER_MAX_RATIO = 100;

// The official table: one row per ratio, sizes for 1k, 2k and 4k. Row order
// matters: the padded canvas choice walks it in this order.
struct ResolutionRow {
  std::string_view ratio;
  std::array<std::string_view, 3> sizes;  // 1k, 2k, 4k
};
extern const std::array<ResolutionRow, 16> RESOLUTION_SIZES;
// The tiers of the official table in column order, and their long-edge
// targets for ratios outside the table.
inline constexpr std::array<std::string_view, 3> RESOLUTION_TIERS = {"1k", "2k", "4k"};
inline constexpr std::array<std::int64_t, 3> RESOLUTION_TARGET_EDGES = {1280, 2560, 3840};
inline constexpr std::array<std::string_view, 10> PREFERRED_RATIOS = {"1:1", "2:3", "3:2",  "3:4",  "4:3",
                                                                      "4:5", "5:4", "16:9", "21:9", "9:16"};

// The RunningHub tier table (1K, 2K, 4K); a zero size marks a missing entry.
struct TierRow {
  std::string_view ratio;
  PixelSize k1, k2, k4;
};
extern const std::array<TierRow, 11> OFFICIAL_PIXEL_SIZES;

// Ratio label → size, in table order.
using SizeTable = std::vector<std::pair<std::string, PixelSize>>;
std::optional<PixelSize> find_size(const SizeTable& table, std::string_view ratio);

// Rounds to a multiple of 16 (halves to even), never below 16.
std::int64_t grid_align(double value);

// Canonical ratio label ("16 x 9" → "16:9", "42:18" → "7:3", "21:9" stays).
std::string normalize_ratio(std::string_view ratio);
// "1k", "2k" or "4k".
std::string normalize_resolution(std::string_view resolution);
// The official size for the ratio and tier, or a custom size within the
// provider limits; fails only on ratio or tier normalisation.
std::string resolve_generation_size(std::string_view ratio, std::string_view resolution);
// Resolution of a normalised ratio and tier, as numbers.
PixelSize resolve_generation_pixels(std::string_view ratio, std::string_view resolution);
// The official table's size for a normalised ratio and tier, when it has one.
std::optional<PixelSize> official_size(std::string_view ratio, std::string_view tier);

// Steps of the custom-ratio rule, for a reduced ratio w:h and a long-edge target.
PixelSize custom_ratio_size(std::int64_t w, std::int64_t h, std::int64_t target);
PixelSize closest_size_for_ratio(std::int64_t w, std::int64_t h, std::int64_t target);
PixelSize widest_achievable_size(std::int64_t w, std::int64_t h);

// The RunningHub tables: 1K, 2K, 3K (derived) or 4K; empty for other tiers.
SizeTable rh_ai_size_table(std::string_view tier);
// Megapixels of the tier's size for the ratio, one decimal.
double rh_ai_image_megapixels(std::string_view tier, std::string_view ratio);
// Size a main image is scaled to before upload; {0, 0} for a non-positive size.
PixelSize rh_ai_image_target_size(std::string_view tier, std::int64_t width, std::int64_t height);

}  // namespace lumidrel::imaging
