#pragma once
// Fitting a source image onto a generation canvas while it keeps its own
// proportions: the canvas choice, the white-padded canvas with its automatic
// mask, moving a hand-drawn mask through the same placement, and cropping a
// generated result back to the area the source occupied.
//
// Mask convention: opaque white keeps the source there, transparent lets the
// generator repaint it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "imaging/generation_sizes.hpp"

namespace lumidrel::imaging {

// The content rectangle in canvas pixels; right and bottom are exclusive.
struct ContentBox {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t right = 0;
  std::int64_t bottom = 0;
  bool operator==(const ContentBox&) const = default;
};

// left, top, right, bottom as fractions of the canvas width or height.
using CropBox = std::array<double, 4>;

struct PreparedSourceImage {
  std::string image_bytes;                // canvas PNG, or the untouched input without ratio keeping
  std::optional<std::string> mask_bytes;  // automatic RGBA mask PNG of canvas size
  std::string size;                       // canvas size, "2160x1440"
  std::optional<CropBox> crop_box;
  std::optional<ContentBox> content_box;
};

inline constexpr double PRESERVE_SOURCE_MAX_RATIO = 3.0;
inline constexpr double PRESERVED_RATIO_TOLERANCE = 0.01;
inline constexpr double PRESERVED_CANVAS_TIGHTNESS = 0.001;

// Without ratio keeping only the size is worked out and the bytes pass through
// undecoded. With it, the source is placed scaled and centred on a white
// canvas of a supported size. Fails with GenerationOptionsError for a bad
// ratio or tier, InvalidValueError for a source beyond 3:1, ImageDecodeError
// for bytes that are no readable image.
PreparedSourceImage prepare_source_image(std::string_view source, std::string_view ratio, std::string_view resolution,
                                         bool preserve_ratio = false);

// A mask drawn over the source, moved onto the canvas the same source was
// placed on; the margins are opaque (kept).
std::string reflow_mask_to_canvas(std::string_view mask, const ContentBox& content_box, PixelSize canvas);

// The box's part of the image as PNG; the input bytes unchanged when the box
// is empty. Only finite numbers make a box.
std::string crop_to_box(std::string_view image, const CropBox& box);

// Steps of the canvas decision, for a source ratio r = width ÷ height.
PixelSize content_box_size(PixelSize canvas, double source_ratio);
std::pair<std::string, PixelSize> choose_padded_ratio(double source_ratio, std::string_view tier);
PixelSize resolve_preserved_canvas(std::string_view ratio, double source_ratio, std::string_view tier);

}  // namespace lumidrel::imaging
