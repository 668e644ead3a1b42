// The repaint area's morphology: growing it, the linear distance ramp of a
// region and the feather weights, all on a working copy of at most
// MASK_WORKING_SIZE pixels a side; with the feather settings taken from the
// page.
#include "imaging/mask_planes.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/numbers.hpp"
#include "core/text.hpp"
#include "imaging/resample.hpp"

namespace lumidrel::imaging {

using vips::VImage;

namespace mask_detail {
namespace {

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

}  // namespace

OwnedPixels inverted_plane(const std::uint8_t* values, int width, int height) {
  OwnedPixels out(width, height);
  std::uint8_t* o = out.data();
  const std::size_t n = out.size();
  for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<std::uint8_t>(255 - values[i]);
  return out;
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

}  // namespace mask_detail

namespace {

// The automatic feather: 0.4 % of the short edge, within 2 … 24.
constexpr double AUTO_FEATHER_SHARE = 0.004;
constexpr int AUTO_FEATHER_MIN = 2;
constexpr int AUTO_FEATHER_MAX = 24;

}  // namespace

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
  return std::move(mask_detail::grow_plane(mask_detail::OwnedPixels::decode(area), distance)).into_image();
}

VImage distance_ramp(const VImage& region, int radius) {
  const mask_detail::OwnedPixels values = mask_detail::OwnedPixels::decode(region);
  return mask_detail::ramp_plane(values.data(), values.width(), values.height(), radius).image;
}

VImage feather_weight(const VImage& area, int radius, FeatherDirection direction) {
  const mask_detail::OwnedPixels values = mask_detail::OwnedPixels::decode(area);
  return mask_detail::weight_plane(values.data(), values.width(), values.height(), radius, direction).image;
}

}  // namespace lumidrel::imaging
