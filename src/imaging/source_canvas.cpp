#include "imaging/source_canvas.hpp"

#include <algorithm>
#include <cmath>

#include "core/numbers.hpp"
#include "imaging/image_encode.hpp"
#include "imaging/image_io.hpp"
#include "imaging/resample.hpp"

namespace lumidrel::imaging {

namespace core = lumidrel::core;
using vips::VImage;

namespace {

double ratio_value(std::string_view label) {
  auto colon = label.find(':');
  double w = std::stod(std::string(label.substr(0, colon)));
  double h = std::stod(std::string(label.substr(colon + 1)));
  return w / h;
}

std::int64_t content_area(PixelSize canvas, double source_ratio) {
  PixelSize content = content_box_size(canvas, source_ratio);
  return content.width * content.height;
}

// Far beyond any generation canvas, and small enough for plain arithmetic.
constexpr std::int64_t MAX_CANVAS_EDGE = 1'000'000;

[[noreturn]] void mask_mismatch() { throw ImageGenerationError("遮罩尺寸与主图不匹配", "INVALID_MASK"); }

}  // namespace

PixelSize content_box_size(PixelSize canvas, double source_ratio) {
  const double w = static_cast<double>(canvas.width);
  const double h = static_cast<double>(canvas.height);
  if (source_ratio <= w / h) return {std::max<std::int64_t>(1, core::round_half_even(h * source_ratio)), canvas.height};
  return {canvas.width, std::max<std::int64_t>(1, core::round_half_even(w / source_ratio))};
}

std::pair<std::string, PixelSize> choose_padded_ratio(double source_ratio, std::string_view tier) {
  std::size_t column = std::find(RESOLUTION_TIERS.begin(), RESOLUTION_TIERS.end(), tier) - RESOLUTION_TIERS.begin();
  if (column >= RESOLUTION_TIERS.size()) column = 1;
  std::pair<std::string, PixelSize> best;
  double best_margin = 0;
  bool found = false;
  for (const auto& row : RESOLUTION_SIZES) {
    PixelSize size = *parse_size_text(row.sizes[column]);
    const double c = static_cast<double>(size.width) / static_cast<double>(size.height);
    const double occupied = std::min(source_ratio / c, c / source_ratio);
    const double margin = (1.0 - occupied) / 2.0;
    // Strictly smaller only: of rows with equal sizes (21:9 and 7:3) the
    // first in table order wins.
    if (!found || margin < best_margin) {
      found = true;
      best_margin = margin;
      best = {std::string(row.ratio), size};
    }
  }
  return best;
}

PixelSize resolve_preserved_canvas(std::string_view ratio, double source_ratio, std::string_view tier) {
  const PixelSize fallback = choose_padded_ratio(source_ratio, tier).second;
  // A requested ratio unrelated to the source always takes the padded choice.
  if (std::fabs(ratio_value(ratio) / source_ratio - 1.0) > PRESERVED_RATIO_TOLERANCE) return fallback;
  PixelSize resolved;
  try {
    resolved = resolve_generation_pixels(ratio, tier);
  } catch (const GenerationOptionsError&) {
    return fallback;
  }
  // Grid alignment may leave the "tight" canvas no tighter than the fallback.
  const double canvas_ratio = static_cast<double>(resolved.width) / static_cast<double>(resolved.height);
  if (std::fabs(canvas_ratio / source_ratio - 1.0) > PRESERVED_CANVAS_TIGHTNESS) return fallback;
  // Nor may it deliver fewer pixels of the user's picture.
  if (content_area(resolved, source_ratio) < content_area(fallback, source_ratio)) return fallback;
  return resolved;
}

PreparedSourceImage prepare_source_image(std::string_view source, std::string_view ratio, std::string_view resolution,
                                         bool preserve_ratio) {
  PreparedSourceImage prepared;
  if (!preserve_ratio) {
    prepared.size = resolve_generation_size(ratio, resolution);
    prepared.image_bytes = std::string(source);
    return prepared;
  }

  const std::string label = normalize_ratio(ratio);
  const std::string tier = normalize_resolution(resolution);

  // A photo stored sideways is measured and placed upright. The pixels are
  // decoded once, top to bottom, as the resize consumes them.
  VImage image = open_image(source, {.autorotate = true, .sequential = true});
  const std::int64_t src_w = image.width();
  const std::int64_t src_h = image.height();
  if (std::max(src_w, src_h) > static_cast<std::int64_t>(PRESERVE_SOURCE_MAX_RATIO) * std::min(src_w, src_h))
    throw core::InvalidValueError("原图比例的长边与短边不能超过 3:1");
  const double r = static_cast<double>(src_w) / static_cast<double>(src_h);

  const PixelSize canvas = resolve_preserved_canvas(label, r, tier);
  const PixelSize content = content_box_size(canvas, r);
  // An odd margin leaves its extra pixel on the right or at the bottom.
  const std::int64_t left = (canvas.width - content.width) / 2;
  const std::int64_t top = (canvas.height - content.height) / 2;
  const ContentBox box{left, top, left + content.width, top + content.height};

  const int cw = static_cast<int>(content.width);
  const int ch = static_cast<int>(content.height);
  const int W = static_cast<int>(canvas.width);
  const int H = static_cast<int>(canvas.height);
  VImage placed = resize_lanczos3(flatten_on_white(image), cw, ch);
  prepared.image_bytes =
      encode_png(place_on_canvas(placed, static_cast<int>(left), static_cast<int>(top), W, H, {255, 255, 255}));

  // The content is kept (opaque white); the margins are the generator's to
  // repaint (transparent white).
  VImage kept = solid_image(cw, ch, {255, 255, 255, 255});
  prepared.mask_bytes =
      encode_png(place_on_canvas(kept, static_cast<int>(left), static_cast<int>(top), W, H, {255, 255, 255, 0}));

  prepared.size = size_text(canvas);
  prepared.crop_box = CropBox{static_cast<double>(box.left) / W, static_cast<double>(box.top) / H,
                              static_cast<double>(box.right) / W, static_cast<double>(box.bottom) / H};
  prepared.content_box = box;
  return prepared;
}

std::string reflow_mask_to_canvas(std::string_view mask, const ContentBox& content_box, PixelSize canvas) {
  // The numbers may come back from the page: check their range before any
  // arithmetic. A box that does not lie on the canvas came from some other
  // preparation, like one with no width or height.
  if (canvas.width < 1 || canvas.height < 1 || canvas.width > MAX_CANVAS_EDGE || canvas.height > MAX_CANVAS_EDGE ||
      canvas.width * canvas.height > DEFAULT_MAX_PIXELS)
    mask_mismatch();
  if (content_box.left < 0 || content_box.top < 0 || content_box.right > canvas.width ||
      content_box.bottom > canvas.height)
    mask_mismatch();
  const std::int64_t cw = content_box.right - content_box.left;
  const std::int64_t ch = content_box.bottom - content_box.top;
  if (cw <= 0 || ch <= 0) mask_mismatch();

  VImage drawn = to_rgba(open_image(mask));
  // Nearest neighbour keeps the mask's hard edges hard.
  VImage placed = resize_nearest(drawn, static_cast<int>(cw), static_cast<int>(ch));
  // Margins are opaque: with a user mask the white frame is background that
  // stays, not a repaint area.
  return encode_png(place_on_canvas(placed, static_cast<int>(content_box.left), static_cast<int>(content_box.top),
                                    static_cast<int>(canvas.width), static_cast<int>(canvas.height),
                                    {255, 255, 255, 255}));
}

std::string crop_to_box(std::string_view image, const CropBox& box) {
  for (double v : box)
    if (!std::isfinite(v)) throw core::InvalidValueError("裁切框无效", "INVALID_REQUEST");

  // The result may differ in size from the canvas the generator was asked for.
  VImage result = open_image(image, {.sequential = true});
  const double W = result.width();
  const double H = result.height();
  auto edge = [](double fraction, double extent) {
    return core::round_half_even(std::clamp(fraction * extent, 0.0, extent));
  };
  const std::int64_t left = edge(box[0], W);
  const std::int64_t top = edge(box[1], H);
  const std::int64_t right = edge(box[2], W);
  const std::int64_t bottom = edge(box[3], H);
  if (right <= left || bottom <= top) return std::string(image);

  VImage cropped = crop_image(result, static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                              static_cast<int>(bottom - top));
  // The colour mode stays as it is; so does the colour profile.
  return encode_png(cropped, {.keep = KeepMetadata::icc_profile});
}

}  // namespace lumidrel::imaging
