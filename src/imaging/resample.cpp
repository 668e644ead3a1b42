#include "imaging/resample.hpp"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "imaging/image_io.hpp"

namespace lumidrel::imaging {

using vips::VError;
using vips::VImage;

namespace {

// Crops or extends (repeating the edge) by the odd pixel a rounding step may
// leave, so resize results are exactly the size asked for.
VImage snap_to(const VImage& image, int width, int height) {
  if (image.width() == width && image.height() == height) return image;
  VImage out = image;
  if (out.width() > width || out.height() > height)
    out = out.crop(0, 0, std::min(out.width(), width), std::min(out.height(), height));
  if (out.width() < width || out.height() < height)
    out = out.embed(0, 0, width, height, VImage::option()->set("extend", VIPS_EXTEND_COPY));
  return out;
}

double lanczos3(double x) {
  if (x <= -3.0 || x >= 3.0) return 0.0;
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Lanczos-3 weights along one axis: for every target position the first
// source index and the normalised weights of the sources it draws on. The
// filter widens with the reduction factor, as resampling libraries do.
struct AxisWeights {
  int taps = 0;
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // taps per target position
};

// `scale` is source pixels per target pixel; 0 takes source / target.
AxisWeights lanczos_weights(int source, int target, double scale = 0) {
  if (scale <= 0) scale = static_cast<double>(source) / target;
  const double filter_scale = std::max(scale, 1.0);
  const double support = 3.0 * filter_scale;
  AxisWeights axis;
  axis.taps = static_cast<int>(std::ceil(support)) * 2 + 1;
  axis.first.resize(target);
  axis.count.resize(target);
  axis.weights.assign(static_cast<std::size_t>(target) * axis.taps, 0.0f);
  std::vector<double> w(axis.taps);
  for (int x = 0; x < target; ++x) {
    const double centre = (x + 0.5) * scale;
    const int lo = std::max(0, static_cast<int>(std::floor(centre - support + 0.5)));
    const int hi = std::min(source, static_cast<int>(std::floor(centre + support + 0.5)));
    const int n = std::min(hi - lo, axis.taps);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
      w[i] = lanczos3((lo + i - centre + 0.5) / filter_scale);
      sum += w[i];
    }
    axis.first[x] = lo;
    axis.count[x] = n;
    for (int i = 0; i < n; ++i)
      axis.weights[static_cast<std::size_t>(x) * axis.taps + i] = static_cast<float>(sum != 0 ? w[i] / sum : 0);
  }
  return axis;
}

// Rounds half up into 0 … 255: the same as clamping floor(value + ½), written
// with a truncating conversion of a non-negative value, which the compiler
// vectorises (a floor call it does not).
unsigned char clamp_pixel(float value) {
  return static_cast<unsigned char>(static_cast<int>(std::min(std::max(value, 0.0f), 255.0f) + 0.5f));
}

// Target pixel x of one row of a Lanczos-3 pass along the rows: every band a
// weighted sum of the source pixels. A fixed band count lets the compiler keep
// the sums in registers; the order of the additions is the same either way.
template <int Bands>
void horizontal_pixel(const unsigned char* in_row, const AxisWeights& ax, int x, int bands, unsigned char* out) {
  const float* k = ax.weights.data() + static_cast<std::size_t>(x) * ax.taps;
  const unsigned char* px = in_row + static_cast<std::size_t>(ax.first[x]) * bands;
  const int n = ax.count[x];
  if constexpr (Bands > 0) {
    float acc[Bands] = {};
    for (int i = 0; i < n; ++i)
      for (int b = 0; b < Bands; ++b) acc[b] += k[i] * px[i * Bands + b];
    for (int b = 0; b < Bands; ++b) out[b] = clamp_pixel(acc[b]);
  } else {
    for (int b = 0; b < bands; ++b) {
      float acc = 0;
      for (int i = 0; i < n; ++i) acc += k[i] * px[i * bands + b];
      out[b] = clamp_pixel(acc);
    }
  }
}

// A Lanczos-3 pass along the rows of an 8-bit interleaved buffer, for the
// target columns listed (all of them, or those a later step keeps).
template <int Bands>
void horizontal_columns(const unsigned char* in, int src_w, int rows, int bands, const AxisWeights& ax,
                        const std::vector<int>& columns, unsigned char* out) {
  const std::size_t out_row_len = columns.size() * static_cast<std::size_t>(bands);
  for (int y = 0; y < rows; ++y) {
    const unsigned char* in_row = in + static_cast<std::size_t>(y) * src_w * bands;
    unsigned char* out_row = out + static_cast<std::size_t>(y) * out_row_len;
    for (std::size_t i = 0; i < columns.size(); ++i)
      horizontal_pixel<Bands>(in_row, ax, columns[i], bands, out_row + i * bands);
  }
}

void horizontal_pass(const unsigned char* in, int src_w, int rows, int bands, const std::vector<int>& columns,
                     int dst_w, unsigned char* out, double scale = 0) {
  const AxisWeights ax = lanczos_weights(src_w, dst_w, scale);
  switch (bands) {
    case 1:
      return horizontal_columns<1>(in, src_w, rows, bands, ax, columns, out);
    case 3:
      return horizontal_columns<3>(in, src_w, rows, bands, ax, columns, out);
    case 4:
      return horizontal_columns<4>(in, src_w, rows, bands, ax, columns, out);
    default:
      return horizontal_columns<0>(in, src_w, rows, bands, ax, columns, out);
  }
}

// A Lanczos-3 pass down the columns for the target rows listed: every target
// row is a weighted sum of whole source rows, which the compiler turns into
// wide vector arithmetic.
void vertical_pass(const unsigned char* in, std::size_t row_len, int src_h, const std::vector<int>& rows, int dst_h,
                   unsigned char* out, double scale = 0) {
  const AxisWeights ay = lanczos_weights(src_h, dst_h, scale);
  std::vector<float> acc(row_len);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const int y = rows[r];
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* k = ay.weights.data() + static_cast<std::size_t>(y) * ay.taps;
    for (int i = 0; i < ay.count[y]; ++i) {
      const unsigned char* in_row = in + static_cast<std::size_t>(ay.first[y] + i) * row_len;
      const float w = k[i];
      float* a = acc.data();
      for (std::size_t j = 0; j < row_len; ++j) a[j] += w * static_cast<float>(in_row[j]);
    }
    unsigned char* out_row = out + r * row_len;
    for (std::size_t j = 0; j < row_len; ++j) out_row[j] = clamp_pixel(acc[j]);
  }
}

std::vector<int> every_index(int n) {
  std::vector<int> all(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) all[static_cast<std::size_t>(i)] = i;
  return all;
}

// For every pixel of a `kept`-long axis, the index of the pixel under its
// centre on a `full`-long one.
std::vector<int> centre_indices(int full, int kept) {
  std::vector<int> picks(static_cast<std::size_t>(kept));
  const double scale = static_cast<double>(full) / kept;
  for (int i = 0; i < kept; ++i)
    picks[static_cast<std::size_t>(i)] = std::min(full - 1, static_cast<int>((i + 0.5) * scale));
  return picks;
}

// Resamples an 8-bit image held in memory to width × height, horizontally
// when the width changes, then vertically when the height does, and keeps of
// the result the listed columns and rows only (computing no other pixel).
VImage resample_picked(const VImage& image, int width, int height, const std::vector<int>& columns,
                       const std::vector<int>& rows) {
  const int src_w = image.width();
  const int src_h = image.height();
  const int bands = image.bands();
  std::size_t size = 0;
  std::unique_ptr<void, decltype(&g_free)> source(image.write_to_memory(&size), &g_free);
  const auto* pixels = static_cast<const unsigned char*>(source.get());
  const std::size_t row_len = columns.size() * static_cast<std::size_t>(bands);

  // The source's rows at the target width, narrowed to the listed columns.
  std::unique_ptr<unsigned char[]> narrowed;
  if (width != src_w) {
    narrowed.reset(new unsigned char[row_len * static_cast<std::size_t>(src_h)]);
    horizontal_pass(pixels, src_w, src_h, bands, columns, width, narrowed.get());
    pixels = narrowed.get();
  } else if (columns.size() != static_cast<std::size_t>(src_w)) {
    narrowed.reset(new unsigned char[row_len * static_cast<std::size_t>(src_h)]);
    for (int y = 0; y < src_h; ++y)
      for (std::size_t i = 0; i < columns.size(); ++i)
        std::copy_n(pixels + (static_cast<std::size_t>(y) * src_w + columns[i]) * bands, bands,
                    narrowed.get() + y * row_len + i * bands);
    pixels = narrowed.get();
  }
  const std::size_t out_size = row_len * rows.size();
  auto* out = static_cast<unsigned char*>(g_malloc(out_size));
  if (height != src_h) {
    vertical_pass(pixels, row_len, src_h, rows, height, out);
  } else {
    for (std::size_t r = 0; r < rows.size(); ++r)
      std::copy_n(pixels + static_cast<std::size_t>(rows[r]) * row_len, row_len, out + r * row_len);
  }
  VImage result = VImage::new_from_memory_steal(out, out_size, static_cast<int>(columns.size()),
                                                static_cast<int>(rows.size()), bands, VIPS_FORMAT_UCHAR);
  // Left as the plain memory image where possible, so callers can read the
  // pixels where they lie.
  if (result.interpretation() == image.interpretation()) return result;
  return result.copy(VImage::option()->set("interpretation", image.interpretation()));
}

// Resamples an 8-bit image held in memory: horizontally when the width
// changes, then vertically when the height does.
//
// libvips reduces horizontally with exact Lanczos (in floating point, see
// resize_lanczos3), but it enlarges with a cubic, and its vertical 8-bit
// reduction uses coarse coefficients (several
// levels off at sharp edges) while its precise 16-bit path is slow; so these
// passes are ours. The vertical one needs the rows at hand: the image, at
// its target width, is held in memory once.
VImage resample_in_memory(const VImage& image, int width, int height) {
  if (width == image.width() && height == image.height()) return image;
  return resample_picked(image, width, height, every_index(width), every_index(height));
}

}  // namespace

VImage resize_lanczos3(const VImage& image, int width, int height) {
  if (width < 1 || height < 1) throw std::invalid_argument("resize to an empty size");
  VImage in = image.format() == VIPS_FORMAT_UCHAR ? image : to_srgb8(image);
  if (in.width() == width && in.height() == height) return in;
  try {
    const auto interpretation = in.interpretation();
    // Colour next to transparent pixels must not bleed: resample with
    // premultiplied alpha.
    const bool alpha = in.has_alpha();
    if (alpha) in = in.premultiply().rint().cast(VIPS_FORMAT_UCHAR);
    // Exact Lanczos over the whole reduction, with no box pre-shrink. The
    // horizontal reduction streams from the decoder on libvips' threads and
    // leaves the least data for the rest. It runs in floating point: the
    // 8-bit path rounds every coefficient to 1/4096, and over the wide kernel
    // of a large reduction those errors add up to a weight sum off 1, which
    // left a 6000 → 720 reduction a quarter of a level dark on average.
    if (width < in.width()) {
      in = in.cast(VIPS_FORMAT_FLOAT)
               .reduceh(static_cast<double>(in.width()) / width, VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3))
               .rint()
               .cast(VIPS_FORMAT_UCHAR);
      in = snap_to(in, width, in.height());
    }
    in = resample_in_memory(in, width, height);
    if (alpha) in = in.unpremultiply().rint().cast(VIPS_FORMAT_UCHAR);
    if (in.interpretation() == interpretation) return in;
    return in.copy(VImage::option()->set("interpretation", interpretation));
  } catch (const VError& e) {
    rethrow_decode(e);
  }
}

VImage resize_lanczos3_then_nearest(const VImage& image, int width, int height, int out_width, int out_height) {
  if (width < 1 || height < 1 || out_width < 1 || out_height < 1)
    throw std::invalid_argument("resize to an empty size");
  VImage in = image.format() == VIPS_FORMAT_UCHAR ? image : to_srgb8(image);
  // A horizontal reduction runs through libvips, and alpha is resampled
  // premultiplied: both steps in full then.
  if (width < in.width() || in.has_alpha())
    return resize_nearest(resize_lanczos3(in, width, height), out_width, out_height);
  try {
    const auto interpretation = in.interpretation();
    VImage out =
        resample_picked(in, width, height, centre_indices(width, out_width), centre_indices(height, out_height));
    if (out.interpretation() == interpretation) return out;
    return out.copy(VImage::option()->set("interpretation", interpretation));
  } catch (const VError& e) {
    rethrow_decode(e);
  }
}

VImage resize_nearest(const VImage& image, int width, int height) {
  if (width < 1 || height < 1) throw std::invalid_argument("resize to an empty size");
  if (image.width() == width && image.height() == height) return image;
  try {
    // Target pixel (x, y) takes source pixel (⌊(x + ½)·sx⌋, ⌊(y + ½)·sy⌋).
    const double sx = static_cast<double>(image.width()) / width;
    const double sy = static_cast<double>(image.height()) / height;
    VImage index = ((VImage::xyz(width, height) + 0.5) * std::vector<double>{sx, sy}).floor();
    return image.mapim(index, VImage::option()->set("interpolate", vips::VInterpolate::new_from_name("nearest")));
  } catch (const VError& e) {
    rethrow_decode(e);
  }
}

}  // namespace lumidrel::imaging
