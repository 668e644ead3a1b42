#include "imaging/mask_compositing.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <future>
#include <list>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/console.hpp"
#include "core/files.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "imaging/image_encode.hpp"
#include "imaging/image_io.hpp"
#include "imaging/resample.hpp"

namespace lumidrel::imaging {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

// ---- settings of the seam --------------------------------------------------------

constexpr double AUTO_FEATHER_SHARE = 0.004;
constexpr int AUTO_FEATHER_MIN = 2;
constexpr int AUTO_FEATHER_MAX = 24;
// The ring of colour statistics is what a 7×7 minimum filter takes off the
// repaint area: its outer 3 px.
constexpr int SEAM_RING_RADIUS = 3;
// A ring this faint everywhere is only the soft edge of a resized mask.
constexpr int SEAM_RING_STRONG = 8;
constexpr double SEAM_OFFSET_LIMIT = 40;
// Offsets smaller than this in every channel are not worth a correction.
constexpr double SEAM_OFFSET_TRIGGER = 2;
// Reduced sources are kept for previews up to this size (a 2560 × 1600 one).
constexpr std::int64_t PREVIEW_CACHE_MAX_PIXELS = 2560 * 1600;

// ---- pixels held in memory -------------------------------------------------------

struct GFreeDeleter {
  void operator()(std::uint8_t* p) const noexcept { g_free(p); }
};

// 8-bit pixels of our own, band-interleaved, that libvips can take over.
class OwnedPixels {
 public:
  OwnedPixels(int width, int height, int bands = 1)
      : width_(width),
        height_(height),
        bands_(bands),
        data_(static_cast<std::uint8_t*>(g_malloc(byte_count(width, height, bands)))) {}

  // Decodes the image (8-bit) into a buffer of ours.
  static OwnedPixels decode(const VImage& image) {
    std::size_t size = 0;
    void* data = decode_into_buffer(image, size);
    return OwnedPixels(image.width(), image.height(), image.bands(), static_cast<std::uint8_t*>(data));
  }

  int width() const { return width_; }
  int height() const { return height_; }
  int bands() const { return bands_; }
  std::size_t size() const { return byte_count(width_, height_, bands_); }
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::uint8_t* row(int y) { return data_.get() + static_cast<std::size_t>(y) * width_ * bands_; }
  const std::uint8_t* row(int y) const { return data_.get() + static_cast<std::size_t>(y) * width_ * bands_; }

  // An image over these pixels, valid while they live.
  VImage view() const {
    return VImage::new_from_memory(const_cast<std::uint8_t*>(data()), size(), width_, height_, bands_,
                                   VIPS_FORMAT_UCHAR);
  }
  // Hands the pixels over to an image.
  VImage into_image() && {
    const std::size_t n = size();
    return VImage::new_from_memory_steal(data_.release(), n, width_, height_, bands_, VIPS_FORMAT_UCHAR);
  }

 private:
  OwnedPixels(int width, int height, int bands, std::uint8_t* data)
      : width_(width), height_(height), bands_(bands), data_(data) {}
  static std::size_t byte_count(int width, int height, int bands) {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * static_cast<std::size_t>(bands);
  }

  int width_;
  int height_;
  int bands_;
  std::unique_ptr<std::uint8_t, GFreeDeleter> data_;
};

// An 8-bit image held in memory by libvips and read through a pointer: large
// results of the image layer are read where they lie instead of copied.
struct HeldPixels {
  VImage image;
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int bands = 0;

  explicit HeldPixels(const VImage& source)
      : image(decode_into_memory(source)),
        data(static_cast<const std::uint8_t*>(image.data())),
        width(image.width()),
        height(image.height()),
        bands(image.bands()) {}
  explicit HeldPixels(OwnedPixels&& pixels) : HeldPixels(std::move(pixels).into_image()) {}

  const std::uint8_t* row(int y) const { return data + static_cast<std::size_t>(y) * width * bands; }
  std::size_t pixel_count() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height); }
};

OwnedPixels inverted_plane(const std::uint8_t* values, int width, int height) {
  OwnedPixels out(width, height);
  std::uint8_t* o = out.data();
  const std::size_t n = out.size();
  for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<std::uint8_t>(255 - values[i]);
  return out;
}

// Lanczos-3 resampling of the image layer, for a plane of ours.
HeldPixels lanczos_plane(const OwnedPixels& plane, int width, int height) {
  return HeldPixels(resize_lanczos3(plane.view(), width, height));
}

// For every target pixel the source pixel under its centre, as the image
// layer's nearest-neighbour resize takes it.
OwnedPixels nearest_plane(const std::uint8_t* source, int src_w, int src_h, int width, int height) {
  std::vector<int> columns(static_cast<std::size_t>(width));
  const double sx = static_cast<double>(src_w) / width;
  const double sy = static_cast<double>(src_h) / height;
  for (int x = 0; x < width; ++x)
    columns[static_cast<std::size_t>(x)] = std::min(src_w - 1, static_cast<int>((x + 0.5) * sx));
  OwnedPixels out(width, height);
  for (int y = 0; y < height; ++y) {
    const int sy_row = std::min(src_h - 1, static_cast<int>((y + 0.5) * sy));
    const std::uint8_t* in = source + static_cast<std::size_t>(sy_row) * src_w;
    std::uint8_t* o = out.row(y);
    for (int x = 0; x < width; ++x) o[x] = in[columns[static_cast<std::size_t>(x)]];
  }
  return out;
}

// ---- filters on the working copy ---------------------------------------------------

// The largest (or smallest) value over a window of 2r + 1 along one line of n
// values, for every position (van Herk / Gil-Werman: three comparisons a
// value, whatever the window). The window is clamped to the line: values
// beyond its ends count as copies of the end values.
template <bool Largest>
class LineExtreme {
 public:
  void run(const std::uint8_t* in, std::ptrdiff_t step, int n, int r, std::uint8_t* out) {
    const int k = 2 * r + 1;
    const int padded = ((n + 2 * r + k - 1) / k) * k;
    pad_.resize(static_cast<std::size_t>(padded));
    ahead_.resize(pad_.size());
    behind_.resize(pad_.size());
    for (int i = 0; i < padded; ++i) pad_[static_cast<std::size_t>(i)] = in[std::clamp(i - r, 0, n - 1) * step];
    for (int start = 0; start < padded; start += k) {
      const int end = start + k - 1;
      ahead_[static_cast<std::size_t>(start)] = pad_[static_cast<std::size_t>(start)];
      for (int i = start + 1; i <= end; ++i)
        ahead_[static_cast<std::size_t>(i)] =
            pick(ahead_[static_cast<std::size_t>(i - 1)], pad_[static_cast<std::size_t>(i)]);
      behind_[static_cast<std::size_t>(end)] = pad_[static_cast<std::size_t>(end)];
      for (int i = end - 1; i >= start; --i)
        behind_[static_cast<std::size_t>(i)] =
            pick(behind_[static_cast<std::size_t>(i + 1)], pad_[static_cast<std::size_t>(i)]);
    }
    // Position x covers padded values x … x + k − 1.
    for (int x = 0; x < n; ++x)
      out[x] = pick(behind_[static_cast<std::size_t>(x)], ahead_[static_cast<std::size_t>(x + k - 1)]);
  }

 private:
  static std::uint8_t pick(std::uint8_t a, std::uint8_t b) { return Largest ? std::max(a, b) : std::min(a, b); }
  std::vector<std::uint8_t> pad_, ahead_, behind_;
};

// r passes of the 3×3 maximum filter at once: the maximum over the
// (2r + 1)-square, rows then columns, with the border pixels copied outward.
void dilate_square(OwnedPixels& plane, int r) {
  if (r <= 0) return;
  const int w = plane.width();
  const int h = plane.height();
  LineExtreme<true> line;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::max(w, h)));
  for (int y = 0; y < h; ++y) {
    line.run(plane.row(y), 1, w, r, out.data());
    std::copy(out.begin(), out.begin() + w, plane.row(y));
  }
  for (int x = 0; x < w; ++x) {
    line.run(plane.data() + x, w, h, r, out.data());
    for (int y = 0; y < h; ++y) plane.row(y)[x] = out[static_cast<std::size_t>(y)];
  }
}

// How many passes of the 3×3 minimum filter (border pixels copied outward)
// each pixel of the region (values above 127) survives, counted up to cap.
// A pixel survives k passes when every image pixel within k steps (in the
// chessboard sense) belongs to the region, so this is its chessboard
// distance to the nearest image pixel outside, less one: two raster passes
// compute it exactly, however many filter passes it stands for.
std::vector<std::uint16_t> surviving_passes(const OwnedPixels& plane, bool inverted, int cap) {
  const int w = plane.width();
  const int h = plane.height();
  const auto far = static_cast<std::uint16_t>(cap + 1);
  std::vector<std::uint16_t> d(static_cast<std::size_t>(w) * h);
  for (std::size_t i = 0; i < d.size(); ++i) {
    const bool inside = inverted ? plane.data()[i] < 128 : plane.data()[i] > 127;
    d[i] = inside ? far : 0;
  }
  auto at = [&](int x, int y) -> std::uint16_t& { return d[static_cast<std::size_t>(y) * w + x]; };
  auto step = [&](std::uint16_t& v, std::uint16_t neighbour) {
    v = std::min<std::uint16_t>(v, static_cast<std::uint16_t>(std::min<int>(neighbour + 1, far)));
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint16_t& v = at(x, y);
      if (v == 0) continue;
      if (x > 0) step(v, at(x - 1, y));
      if (y > 0) {
        step(v, at(x, y - 1));
        if (x > 0) step(v, at(x - 1, y - 1));
        if (x + 1 < w) step(v, at(x + 1, y - 1));
      }
    }
  for (int y = h - 1; y >= 0; --y)
    for (int x = w - 1; x >= 0; --x) {
      std::uint16_t& v = at(x, y);
      if (v == 0) continue;
      if (x + 1 < w) step(v, at(x + 1, y));
      if (y + 1 < h) {
        step(v, at(x, y + 1));
        if (x + 1 < w) step(v, at(x + 1, y + 1));
        if (x > 0) step(v, at(x - 1, y + 1));
      }
    }
  // Distance 1 (the region's outer ring) survives nothing.
  for (auto& v : d) v = v == 0 ? 0 : static_cast<std::uint16_t>(std::min<int>(v - 1, cap));
  return d;
}

// Growing and ramps run on a copy with a long edge of at most 600 px, made
// with nearest neighbour so that hard edges stay hard.
struct MaskWorkingCopy {
  OwnedPixels plane;
  double scale;
};

MaskWorkingCopy mask_working_copy(const std::uint8_t* values, int width, int height) {
  const double scale = std::min(1.0, static_cast<double>(MASK_WORKING_SIZE) / std::max(1, std::max(width, height)));
  const int w = static_cast<int>(std::max<std::int64_t>(1, core::round_half_even(width * scale)));
  const int h = static_cast<int>(std::max<std::int64_t>(1, core::round_half_even(height * scale)));
  return {nearest_plane(values, width, height, w, h), scale};
}

int morphology_passes(int distance, double scale) {
  return static_cast<int>(
      std::clamp<std::int64_t>(core::round_half_even(distance * scale), 1, MASK_MORPHOLOGY_STEP_CAP));
}

OwnedPixels grow_plane(OwnedPixels area, int distance) {
  if (distance <= 0) return area;
  const int width = area.width();
  const int height = area.height();
  MaskWorkingCopy copy = mask_working_copy(area.data(), width, height);
  dilate_square(copy.plane, morphology_passes(distance, copy.scale));
  if (copy.plane.width() != width || copy.plane.height() != height) {
    HeldPixels full = lanczos_plane(copy.plane, width, height);
    std::copy(full.data, full.data + full.pixel_count(), area.data());
  } else {
    area = std::move(copy.plane);
  }
  std::uint8_t* v = area.data();
  for (std::size_t i = 0, n = area.size(); i < n; ++i) v[i] = v[i] >= 128 ? 255 : 0;
  return area;
}

// The linear ramp of a region on an existing working copy, at full size.
// `inverted` ramps the region 255 − copy, so both sides of an edge share one
// copy.
HeldPixels ramp_from_copy(const MaskWorkingCopy& copy, bool inverted, int radius, int width, int height) {
  const int n = morphology_passes(radius, copy.scale);
  // Pass k lifts every survivor to at least level k; levels rise with k, so a
  // pixel ends at the level of the last pass it survives.
  std::vector<std::uint8_t> level(static_cast<std::size_t>(n) + 1, 0);
  for (int k = 1; k <= n; ++k)
    level[static_cast<std::size_t>(k)] =
        static_cast<std::uint8_t>(std::max<std::int64_t>(1, core::round_half_even(255.0 * k / n)));
  const std::vector<std::uint16_t> passes = surviving_passes(copy.plane, inverted, n);
  OwnedPixels ramp(copy.plane.width(), copy.plane.height());
  for (std::size_t i = 0; i < passes.size(); ++i) ramp.data()[i] = level[passes[i]];
  if (ramp.width() != width || ramp.height() != height) return lanczos_plane(ramp, width, height);
  return HeldPixels(std::move(ramp));
}

HeldPixels ramp_plane(const std::uint8_t* region, int width, int height, int radius) {
  if (radius <= 0) {
    OwnedPixels same(width, height);
    std::copy(region, region + same.size(), same.data());
    return HeldPixels(std::move(same));
  }
  return ramp_from_copy(mask_working_copy(region, width, height), false, radius, width, height);
}

HeldPixels weight_plane(const std::uint8_t* area, int width, int height, int radius, FeatherDirection direction) {
  if (radius <= 0) return ramp_plane(area, width, height, 0);
  const MaskWorkingCopy copy = mask_working_copy(area, width, height);
  switch (direction) {
    case FeatherDirection::in:
      // 0 on the mask edge, 255 at radius pixels inside the hole; 0 outside.
      return ramp_from_copy(copy, false, radius, width, height);
    case FeatherDirection::out: {
      // 255 inside the hole and on its edge, 0 at radius pixels outside it.
      HeldPixels outside = ramp_from_copy(copy, true, radius, width, height);
      return HeldPixels(inverted_plane(outside.data, width, height));
    }
    case FeatherDirection::both: {
      // The edge sits at 128; the transition reaches half the radius to each
      // side.
      const int half = std::max(1, radius / 2);
      HeldPixels inner = ramp_from_copy(copy, false, half, width, height);
      HeldPixels outer = ramp_from_copy(copy, true, half, width, height);
      OwnedPixels weight(width, height);
      std::uint8_t* o = weight.data();
      for (std::size_t i = 0, n = weight.size(); i < n; ++i)
        o[i] = static_cast<std::uint8_t>(std::max(0, 128 + inner.data[i] / 2 - outer.data[i] / 2));
      return HeldPixels(std::move(weight));
    }
  }
  return ramp_from_copy(copy, false, radius, width, height);
}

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

// ---- opening and sizing --------------------------------------------------------------

// Every image here is read once, top to bottom.
VImage open_source(const fs::path& path) { return open_image_file(path, {.sequential = true}); }

VImage alpha_of_mask(const VImage& mask) { return to_rgba(mask).extract_band(3); }

VImage rgb_of(const VImage& image) {
  VImage out = to_srgb8(image);
  return out.bands() == 3 ? out : out.extract_band(0, VImage::option()->set("n", 3));
}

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

// The image at width × height with Lanczos, as 8-bit RGBA. An image without
// alpha is resized as RGB and made opaque after: resampling premultiplied
// alpha would only cost time.
VImage rgba_resized(const VImage& image, int width, int height) {
  const VImage colour = to_srgb8(image);
  if (colour.bands() == 4) return lanczos_to(colour, width, height);
  return lanczos_to(colour, width, height).bandjoin_const({255});
}

// The core on an 8-bit base, a result of any size and the mask's alpha of any
// size. The single-band planes come first; the large images are decoded after
// the planes that are no longer needed have gone, so that at most the weight,
// the resized result and the base are held at once.
VImage composite_core(const VImage& base, const VImage& result, const VImage& alpha, std::optional<int> feather,
                      FeatherDirection direction, int expand, const SeamCorrectionProbe& probe = {}) {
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

}  // namespace

// ---- public operations --------------------------------------------------------------------

FeatherDirection feather_direction_from_text(std::string_view text) {
  const std::string word = core::to_lower_ascii(core::trim(text));
  if (word == "out") return FeatherDirection::out;
  if (word == "both") return FeatherDirection::both;
  return FeatherDirection::in;
}

int automatic_feather(int width, int height) {
  const int short_edge = std::max(1, std::min(width, height));
  return static_cast<int>(std::clamp<std::int64_t>(core::round_half_even(short_edge * AUTO_FEATHER_SHARE),
                                                   AUTO_FEATHER_MIN, AUTO_FEATHER_MAX));
}

VImage grow_redraw(const VImage& area, int distance) {
  return std::move(grow_plane(OwnedPixels::decode(area), distance)).into_image();
}

VImage distance_ramp(const VImage& region, int radius) {
  const OwnedPixels values = OwnedPixels::decode(region);
  return ramp_plane(values.data(), values.width(), values.height(), radius).image;
}

VImage feather_weight(const VImage& area, int radius, FeatherDirection direction) {
  const OwnedPixels values = OwnedPixels::decode(area);
  return weight_plane(values.data(), values.width(), values.height(), radius, direction).image;
}

VImage rh_ai_composite_images(const VImage& base, const VImage& result, const VImage& mask, std::optional<int> feather,
                              FeatherDirection direction, int expand, const SeamCorrectionProbe& probe) {
  return composite_core(base, result, alpha_of_mask(mask), feather, direction, expand, probe);
}

fs::path rh_ai_image_bake_mask(const storage::FileStore& uploads, const fs::path& main, const fs::path& mask,
                               int expand) {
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
  const VImage composed = composite_core(open_source(main), open_source(result), alpha_of_mask(open_source(mask)),
                                         feather, direction, expand);
  write_png_file(composed, output);
  return output;
}

std::optional<double> rh_ai_image_mask_change_score(const fs::path& result, const fs::path& main, const fs::path& mask,
                                                    int max_side) {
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

// ---- recompositing ----------------------------------------------------------------------------

struct RecompositeSourceCache::State {
  // What makes a file the same file as before.
  struct Identity {
    fs::path path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Key {
    Identity main;
    Identity result;
    Identity mask;
    int limit = 0;
    bool operator==(const Key&) const = default;
  };
  // The three sources at the reduced size, held in memory.
  struct Sources {
    VImage main;    // RGBA
    VImage result;  // RGB or RGBA
    VImage alpha;   // the mask's alpha
  };

  std::mutex mutex;
  std::size_t capacity = 0;
  std::list<std::pair<Key, std::shared_ptr<const Sources>>> entries;  // most recent first
};

RecompositeSourceCache::RecompositeSourceCache(std::size_t capacity) : state_(std::make_unique<State>()) {
  state_->capacity = std::max<std::size_t>(1, capacity);
}
RecompositeSourceCache::~RecompositeSourceCache() = default;

namespace {

using CacheState = RecompositeSourceCache::State;

std::optional<CacheState::Identity> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return CacheState::Identity{path, st.st_dev, st.st_ino, st.st_size,
                              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The three sources brought to the limit: main image and result with Lanczos
// (the result straight from its own size, as for the change score), the
// mask's alpha nearest-neighbour from the main image's size.
CacheState::Sources reduce_sources(const VImage& main, const VImage& result, const VImage& mask, int limit) {
  const int width = main.width();
  const int height = main.height();
  int w = 0;
  int h = 0;
  std::tie(w, h) = size_for_long_edge(width, height, limit);
  // As for the change score: the main image on a thread of its own.
  auto main_pixels =
      std::async(std::launch::async, [&main, w, h] { return decode_into_memory(rgba_resized(main, w, h)); });
  CacheState::Sources reduced;
  try {
    reduced.result = decode_into_memory(lanczos_to(to_srgb8(result), w, h));
    reduced.alpha = decode_into_memory(reduced_alpha(alpha_of_mask(mask), width, height, w, h));
  } catch (...) {
    main_pixels.wait();
    throw;
  }
  reduced.main = main_pixels.get();
  return reduced;
}

std::shared_ptr<const CacheState::Sources> cached_sources(RecompositeSourceCache* cache, const fs::path& main_path,
                                                          const fs::path& result_path, const fs::path& mask_path,
                                                          const VImage& main, int limit) {
  auto load = [&] {
    return std::make_shared<const CacheState::Sources>(
        reduce_sources(main, open_source(result_path), open_source(mask_path), limit));
  };
  // Previews are small; larger reductions are not worth holding on to.
  const auto [w, h] = size_for_long_edge(main.width(), main.height(), limit);
  if (cache == nullptr || static_cast<std::int64_t>(w) * h > PREVIEW_CACHE_MAX_PIXELS) return load();
  auto main_id = file_identity(main_path);
  auto result_id = file_identity(result_path);
  auto mask_id = file_identity(mask_path);
  if (!main_id || !result_id || !mask_id) return load();
  const CacheState::Key key{std::move(*main_id), std::move(*result_id), std::move(*mask_id), limit};
  CacheState& state = cache->state();
  {
    std::lock_guard lock(state.mutex);
    for (auto it = state.entries.begin(); it != state.entries.end(); ++it) {
      if (it->first == key) {
        state.entries.splice(state.entries.begin(), state.entries, it);
        return it->second;
      }
    }
  }
  // Decoded outside the lock: a preview of another result is not held up.
  auto sources = load();
  std::lock_guard lock(state.mutex);
  state.entries.emplace_front(key, sources);
  while (state.entries.size() > state.capacity) state.entries.pop_back();
  return sources;
}

}  // namespace

std::optional<VImage> rh_ai_image_recomposite(const storage::FileStore& uploads, std::string_view result_name,
                                              std::optional<int> feather, FeatherDirection direction,
                                              std::optional<int> max_side, int expand, RecompositeSourceCache* cache) {
  const std::optional<fs::path> result_path = stored_regular_file(uploads, bare_file_name(result_name));
  if (!result_path) return std::nullopt;
  const std::optional<MaskSources> sources = rh_ai_image_mask_sources(uploads, bare_file_name(result_name));
  if (!sources) return std::nullopt;

  const VImage main = open_source(sources->main);
  if (max_side) {
    const int limit = std::max(RECOMPOSITE_MIN_LIMIT, *max_side);
    if (std::max(main.width(), main.height()) > limit) {
      const auto reduced = cached_sources(cache, sources->main, *result_path, sources->mask, main, limit);
      return composite_core(reduced->main, reduced->result, reduced->alpha, feather, direction, expand);
    }
  }
  return composite_core(main, open_source(*result_path), alpha_of_mask(open_source(sources->mask)), feather, direction,
                        expand);
}

}  // namespace lumidrel::imaging
