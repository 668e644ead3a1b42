// Compositing a repainted result over the main image: the seam's colour
// correction and the blend (the compositing core), baking the mask into the
// main image's alpha, compositing to a file, and the change score.
#include "imaging/mask_compositing.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <future>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "imaging/image_encode.hpp"
#include "imaging/image_io.hpp"
#include "imaging/mask_composite_core.hpp"
#include "imaging/mask_planes.hpp"
#include "imaging/resample.hpp"

namespace lumidrel::imaging {

namespace fs = std::filesystem;
using vips::VImage;

namespace mask_detail {
namespace {

// ---- settings of the seam --------------------------------------------------------

// The ring of colour statistics is what a 7×7 minimum filter takes off the
// repaint area: its outer 3 px.
constexpr int SEAM_RING_RADIUS = 3;
// A ring this faint everywhere is only the soft edge of a resized mask.
constexpr int SEAM_RING_STRONG = 8;
constexpr double SEAM_OFFSET_LIMIT = 40;
// Offsets smaller than this in every channel are not worth a correction.
constexpr double SEAM_OFFSET_TRIGGER = 2;

// ---- the seam's colour correction ----------------------------------------------------

// The seam ring: the pixels where the repaint area exceeds its 7×7 minimum
// (border pixels copied outward), one bit each, so the area itself need not
// stay in memory while the big images are decoded. `strong` tells whether
// any ring value reaches 8.
struct SeamRing {
  std::vector<std::uint64_t> bits;
  bool strong = false;
};

SeamRing seam_ring(const HeldPixels& area) {
  const int w = area.width;
  const int h = area.height;
  SeamRing ring;
  ring.bits.assign((area.pixel_count() + 63) / 64, 0);
  std::vector<std::uint8_t> column_min(static_cast<std::size_t>(w));
  std::vector<std::uint8_t> square_min(static_cast<std::size_t>(w));
  const int r = SEAM_RING_RADIUS;
  // Worked out one row at a time: the minimum over the rows around it, then
  // along it.
  for (int y = 0; y < h; ++y) {
    const int y0 = std::max(0, y - r);
    const int y1 = std::min(h - 1, y + r);
    std::copy(area.row(y0), area.row(y0) + w, column_min.begin());
    for (int yy = y0 + 1; yy <= y1; ++yy) {
      const std::uint8_t* in = area.row(yy);
      std::uint8_t* c = column_min.data();
      for (int x = 0; x < w; ++x) c[x] = std::min(c[x], in[x]);
    }
    const std::uint8_t* c = column_min.data();
    for (int x = 0; x < w; ++x) {
      std::uint8_t m = c[x];
      if (x >= r && x + r < w) {
        for (int i = -r; i <= r; ++i) m = std::min(m, c[x + i]);
      } else {
        for (int i = std::max(0, x - r); i <= std::min(w - 1, x + r); ++i) m = std::min(m, c[i]);
      }
      square_min[static_cast<std::size_t>(x)] = m;
    }
    const std::uint8_t* a = area.row(y);
    const std::size_t first = static_cast<std::size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const int value = a[x] - square_min[static_cast<std::size_t>(x)];
      if (value <= 0) continue;
      ring.strong = ring.strong || value >= SEAM_RING_STRONG;
      const std::size_t i = first + static_cast<std::size_t>(x);
      ring.bits[i / 64] |= std::uint64_t{1} << (i % 64);
    }
  }
  return ring;
}

// Mean R, G and B of an image over the ring (`_masked_mean`). Every ring
// pixel counts once, whatever its ring value; no mean at all when no ring
// value reaches 8.
std::optional<std::array<double, 3>> _masked_mean(const std::uint8_t* pixels, int bands, const SeamRing& ring) {
  if (!ring.strong) return std::nullopt;
  std::array<std::uint64_t, 3> sum{};
  std::uint64_t count = 0;
  for (std::size_t word = 0; word < ring.bits.size(); ++word) {
    for (std::uint64_t bits = ring.bits[word]; bits != 0; bits &= bits - 1) {
      const std::size_t i = word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
      const std::uint8_t* p = pixels + i * static_cast<std::size_t>(bands);
      for (std::size_t ch = 0; ch < 3; ++ch) sum[ch] += p[ch];
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  std::array<double, 3> mean{};
  for (std::size_t ch = 0; ch < 3; ++ch) mean[ch] = static_cast<double>(sum[ch]) / static_cast<double>(count);
  return mean;
}

// Per channel and weight: what the correction adds to the result. All zero
// when the seam needs no correction.
using SeamShift = std::array<std::array<int, 256>, 3>;

SeamShift seam_shift(const SeamRing& ring, const OwnedPixels& base, const HeldPixels& result,
                     const SeamCorrectionProbe& probe) {
  if (probe) probe();
  SeamShift shift{};
  const auto base_mean = _masked_mean(base.data(), base.bands(), ring);
  const auto result_mean = _masked_mean(result.data, result.bands, ring);
  if (!base_mean || !result_mean) return shift;
  std::array<double, 3> offset{};
  bool worth_it = false;
  for (std::size_t ch = 0; ch < 3; ++ch) {
    offset[ch] = std::clamp((*base_mean)[ch] - (*result_mean)[ch], -SEAM_OFFSET_LIMIT, SEAM_OFFSET_LIMIT);
    worth_it = worth_it || std::abs(offset[ch]) >= SEAM_OFFSET_TRIGGER;
  }
  if (!worth_it) return shift;
  for (int w = 0; w < 256; ++w) {
    // 0 where the weight is 0 or 255, highest halfway: the correction acts
    // inside the transition band only and fades out quickly inside the hole.
    const auto strength = std::min<std::int64_t>(255, 4 * core::round_half_even(w * (255.0 - w) / 255.0));
    for (std::size_t ch = 0; ch < 3; ++ch)
      shift[ch][static_cast<std::size_t>(w)] = static_cast<int>(
          core::round_half_even(static_cast<double>(core::round_half_even(offset[ch]) * strength) / 255.0));
  }
  return shift;
}

// base + (result − base) × weight ÷ 255, rounded, per colour channel, into
// the base's pixels; the base's alpha stays as it is.
void blend_into(OwnedPixels& base, const HeldPixels& result, const HeldPixels& weight, const SeamShift& shift) {
  const std::size_t n = weight.pixel_count();
  const int bb = base.bands();
  const int rb = result.bands;
  std::uint8_t* out = base.data();
  const std::uint8_t* res = result.data;
  for (std::size_t i = 0; i < n; ++i) {
    const int w = weight.data[i];
    if (w == 0) continue;
    std::uint8_t* o = out + i * bb;
    const std::uint8_t* p = res + i * rb;
    for (std::size_t ch = 0; ch < 3; ++ch) {
      const int r = std::clamp(p[ch] + shift[ch][static_cast<std::size_t>(w)], 0, 255);
      // Exact rounding of v ÷ 255 for v up to 255 × 255 (no halves occur).
      const int v = o[ch] * (255 - w) + r * w + 128;
      o[ch] = static_cast<std::uint8_t>((v + (v >> 8)) >> 8);
    }
  }
}

VImage rgb_of(const VImage& image) {
  VImage out = to_srgb8(image);
  return out.bands() == 3 ? out : out.extract_band(0, VImage::option()->set("n", 3));
}

}  // namespace

// ---- opening and sizing --------------------------------------------------------------

// Every image here is read once, top to bottom.
VImage open_source(const fs::path& path) { return open_image_file(path, {.sequential = true}); }

VImage alpha_of_mask(const VImage& mask) { return to_rgba(mask).extract_band(3); }

// The size with the long edge brought to `limit`.
std::pair<int, int> size_for_long_edge(int width, int height, int limit) {
  const int long_edge = std::max(width, height);
  auto side = [&](int s) {
    return static_cast<int>(
        std::max<std::int64_t>(1, core::round_half_even(static_cast<double>(s) * limit / long_edge)));
  };
  return {side(width), side(height)};
}

VImage lanczos_to(const VImage& image, int width, int height) {
  if (image.width() == width && image.height() == height) return image;
  return resize_lanczos3(image, width, height);
}

// The mask's alpha Lanczos-resized to the main image's size, then taken
// nearest-neighbour at width × height (without the image in between).
VImage reduced_alpha(const VImage& alpha, int main_w, int main_h, int width, int height) {
  return resize_lanczos3_then_nearest(alpha, main_w, main_h, width, height);
}

// size. The single-band planes come first; the large images are decoded after
// the planes that are no longer needed have gone, so that at most the weight,
// the resized result and the base are held at once.
VImage composite_core(const VImage& base, const VImage& result, const VImage& alpha, std::optional<int> feather,
                      FeatherDirection direction, int expand, const SeamCorrectionProbe& probe) {
  const VImage base_colour = to_srgb8(base);
  const int width = base_colour.width();
  const int height = base_colour.height();

  std::optional<HeldPixels> area;
  {
    const HeldPixels resized(lanczos_to(alpha, width, height));
    area.emplace(grow_plane(inverted_plane(resized.data, width, height), expand));
  }
  const int radius = feather ? *feather : automatic_feather(width, height);
  // The seam's colour correction is a refinement: whatever fails in it is
  // logged and the result goes in uncorrected.
  auto skip_correction = [](const std::exception& e) {
    core::console_line(std::string("[RH-AI] 边界校色跳过：") + e.what());
  };
  std::optional<HeldPixels> feathered;
  std::optional<SeamRing> ring;
  if (radius > 0) {
    feathered.emplace(weight_plane(area->data, width, height, radius, direction));
    try {
      ring = seam_ring(*area);
    } catch (const std::exception& e) {
      skip_correction(e);
    }
    area.reset();
  }
  const HeldPixels& weight = feathered ? *feathered : *area;

  const HeldPixels painted(lanczos_to(to_srgb8(result), width, height));
  // An opaque base stays RGB until the end; the output gets its alpha then.
  OwnedPixels out = OwnedPixels::decode(base_colour);

  SeamShift shift{};
  if (ring) {
    try {
      shift = seam_shift(*ring, out, painted, probe);
    } catch (const std::exception& e) {
      shift = SeamShift{};
      skip_correction(e);
    }
  }
  blend_into(out, painted, weight, shift);
  const bool opaque = out.bands() == 3;
  VImage image = std::move(out).into_image();
  if (opaque)
    return image.bandjoin_const({255}).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  return image.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

}  // namespace mask_detail

// ---- public operations --------------------------------------------------------------------

VImage rh_ai_composite_images(const VImage& base, const VImage& result, const VImage& mask, std::optional<int> feather,
                              FeatherDirection direction, int expand, const SeamCorrectionProbe& probe) {
  return mask_detail::composite_core(base, result, mask_detail::alpha_of_mask(mask), feather, direction, expand, probe);
}

fs::path rh_ai_image_bake_mask(const storage::FileStore& uploads, const fs::path& main, const fs::path& mask,
                               int expand) {
  using namespace mask_detail;
  const VImage main_rgb = rgb_of(open_source(main));
  const int width = main_rgb.width();
  const int height = main_rgb.height();
  VImage alpha = lanczos_to(alpha_of_mask(open_source(mask)), width, height);
  if (expand != 0) {
    const HeldPixels kept(alpha);
    OwnedPixels grown = grow_plane(inverted_plane(kept.data, width, height), expand);
    alpha = HeldPixels(inverted_plane(grown.data(), width, height)).image;
  }
  const fs::path target = uploads.path_for_new(storage::FileStore::allocate_name("png", "rh_ai_masked_"));
  write_png_file(main_rgb.bandjoin(alpha), target);
  return target;
}

fs::path rh_ai_image_composite_mask(const fs::path& result, const fs::path& main, const fs::path& mask,
                                    const fs::path& output, std::optional<int> feather, FeatherDirection direction,
                                    int expand) {
  if (core::to_lower_ascii(output.extension().string()) != ".png")
    throw core::InvalidValueError("合成结果只能保存为 PNG");
  using namespace mask_detail;
  const VImage composed = composite_core(open_source(main), open_source(result), alpha_of_mask(open_source(mask)),
                                         feather, direction, expand);
  write_png_file(composed, output);
  return output;
}

std::optional<double> rh_ai_image_mask_change_score(const fs::path& result, const fs::path& main, const fs::path& mask,
                                                    int max_side) {
  using namespace mask_detail;
  try {
    VImage main_rgb = rgb_of(open_source(main));
    VImage result_rgb = rgb_of(open_source(result));
    VImage alpha = alpha_of_mask(open_source(mask));
    const int width = main_rgb.width();
    const int height = main_rgb.height();
    int w = width;
    int h = height;
    if (max_side > 0 && std::max(width, height) > max_side)
      std::tie(w, h) = size_for_long_edge(width, height, max_side);
    // The main image, the largest of the three, is decoded on a thread of its
    // own while the result and the mask are decoded here: each decoder runs
    // on one core.
    auto main_pixels =
        std::async(std::launch::async, [&main_rgb, w, h] { return HeldPixels(lanczos_to(main_rgb, w, h)); });
    std::optional<HeldPixels> a;
    std::optional<HeldPixels> r;
    try {
      // Straight to the measuring size, without an image of the main image's
      // size in between: one Lanczos pass instead of two (the second would
      // only soften fine detail by a level or two more).
      r.emplace(lanczos_to(result_rgb, w, h));
      a.emplace(w == width && h == height ? lanczos_to(alpha, w, h) : reduced_alpha(alpha, width, height, w, h));
    } catch (...) {
      main_pixels.wait();
      throw;
    }
    const HeldPixels m = main_pixels.get();
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    for (std::size_t i = 0, n = a->pixel_count(); i < n; ++i) {
      if (a->data[i] == 255) continue;
      const std::uint8_t* p = m.data + i * 3;
      const std::uint8_t* q = r->data + i * 3;
      // The difference image turned grey as image libraries do it: the
      // ITU-R 601-2 weights in 16-bit fixed point, rounded.
      const std::uint32_t luma = (static_cast<std::uint32_t>(std::abs(p[0] - q[0])) * 19595 +
                                  static_cast<std::uint32_t>(std::abs(p[1] - q[1])) * 38470 +
                                  static_cast<std::uint32_t>(std::abs(p[2] - q[2])) * 7471 + 0x8000) >>
                                 16;
      sum += luma;
      ++count;
    }
    if (count == 0) return std::nullopt;
    return static_cast<double>(core::round_half_even(static_cast<double>(sum) / static_cast<double>(count) * 100)) /
           100.0;
  } catch (const std::exception& e) {
    core::console_line(std::string("[RH-AI] 洞内改动统计失败：") + e.what());
    return std::nullopt;
  }
}

}  // namespace lumidrel::imaging
