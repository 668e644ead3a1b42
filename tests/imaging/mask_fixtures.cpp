/*
 * Builds the small images the mask tests need and reads them back as bytes. plane fills one 8-bit
 * band from a per-pixel function, colour joins three or four planes into an sRGB image, and
 * mask_with_hole and area_of turn a hole predicate such as rect or irregular_hole into a mask or
 * weight image. bytes_of flattens any image to interleaved bytes; compare and the tests check
 * those bytes against blend's expected values.
 */
#include "imaging/mask_fixtures.hpp"

#include <glib.h>

#include <cmath>
#include <cstdlib>

#include "core/numbers.hpp"

namespace lumidrel::imaging::mask_tests {

namespace fs = std::filesystem;
using vips::VImage;

// A single-band 8-bit image with value(x, y) at every pixel.
VImage plane(int w, int h, const std::function<int(int, int)>& value) {
  const std::size_t n = static_cast<std::size_t>(w) * h;
  auto* data = static_cast<std::uint8_t*>(g_malloc(n));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) data[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(value(x, y));
  // The steal variant takes over the g_malloc buffer, so it is not freed here; values are cast to
  // 8 bits, so 300 would wrap to 44.
  return VImage::new_from_memory_steal(data, n, w, h, 1, VIPS_FORMAT_UCHAR);
}

// A colour image with rgb(x, y) at every pixel, and an alpha band when given.
VImage colour(int w, int h, const std::function<std::array<int, 3>(int, int)>& rgb,
              const std::function<int(int, int)>& alpha) {
  std::vector<VImage> bands;
  for (int b = 0; b < 3; ++b)
    bands.push_back(plane(w, h, [&](int x, int y) { return rgb(x, y)[static_cast<std::size_t>(b)]; }));
  // An empty alpha function leaves a three-band RGB image.
  if (alpha) bands.push_back(plane(w, h, alpha));
  return VImage::bandjoin(bands).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage flat(int w, int h, int grey) {
  return colour(w, h, [&](int, int) { return std::array<int, 3>{grey, grey, grey}; });
}

// A white RGBA mask whose alpha is 0 (repaint) where hole(x, y) holds.
VImage mask_with_hole(int w, int h, const std::function<bool(int, int)>& hole) {
  return colour(
      w, h,
      [](int, int) {
        return std::array<int, 3>{255, 255, 255};
      },
      [&](int x, int y) { return hole(x, y) ? 0 : 255; });
}

std::function<bool(int, int)> rect(int left, int top, int right, int bottom) {
  // Half-open bounds: rect(20, 10, 40, 30) covers x 20…39 and y 10…29, a 20×20 square.
  return [=](int x, int y) { return x >= left && x < right && y >= top && y < bottom; };
}

// 255 inside the hole of a mask: the repaint area.
VImage area_of(const std::function<bool(int, int)>& hole, int w, int h) {
  return plane(w, h, [&](int x, int y) { return hole(x, y) ? 255 : 0; });
}

std::vector<std::uint8_t> bytes_of(const VImage& image) {
  std::size_t size = 0;
  void* data = image.write_to_memory(&size);
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
  // write_to_memory hands back a glib buffer, released once its bytes are copied.
  g_free(data);
  return out;
}

int at(const VImage& image, int x, int y, int band) {
  return static_cast<int>(image.getpoint(x, y)[static_cast<std::size_t>(band)]);
}

void save(const VImage& image, const fs::path& path) { image.write_to_file(path.c_str()); }

// copy_memory decodes the whole file at once, so later reads of the image don't depend on the
// file.
VImage load(const fs::path& path) { return VImage::new_from_file(path.c_str()).copy_memory(); }

// base + (result − base) × w ÷ 255, rounded.
int blend(int base, int result, int w) {
  // blend(100, 90, 128) = (100 × 127 + 90 × 128) ÷ 255 = 94.98, rounded to 95.
  return static_cast<int>(core::round_half_even((base * (255.0 - w) + result * static_cast<double>(w)) / 255.0));
}

std::string captured_stdout_of(const std::function<void()>& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

Agreement compare(const VImage& ours, const VImage& theirs, const std::function<bool(int, int)>& skip) {
  EXPECT_EQ(ours.width(), theirs.width());
  EXPECT_EQ(ours.height(), theirs.height());
  EXPECT_EQ(ours.bands(), theirs.bands());
  const auto a = bytes_of(ours);
  const auto b = bytes_of(theirs);
  Agreement agreement;
  // Differing sizes report the worst difference, 255, so any tolerance check fails.
  if (a.size() != b.size()) return {255, a.size()};
  const int bands = ours.bands();
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Byte index over band count gives the pixel: byte 9 of a four-band image is pixel 2.
    const auto pixel = static_cast<int>(i / static_cast<std::size_t>(bands));
    if (skip && skip(pixel % ours.width(), pixel / ours.width())) continue;
    const int d = std::abs(a[i] - b[i]);
    agreement.largest = std::max(agreement.largest, d);
    if (d > 1) ++agreement.beyond_one;
  }
  return agreement;
}

// The union of an ellipse, a box and a thin slanted stroke, placed in fractions of w and h so the
// shape scales with the image.
std::function<bool(int, int)> irregular_hole(int w, int h) {
  return [=](int x, int y) {
    const double ex = (x - 0.28 * w) / (0.34 * w);
    const double ey = (y - 0.5 * h) / (0.33 * h);
    const bool ellipse = ex * ex + ey * ey <= 1.0;
    const bool box = x >= 0.55 * w && x < 0.9 * w && y >= 0.15 * h && y < 0.75 * h;
    const bool stroke = std::abs((x - 0.2 * w) - 1.2 * (y - 0.05 * h)) < 0.02 * w;
    return ellipse || box || stroke;
  };
}

}  // namespace lumidrel::imaging::mask_tests
