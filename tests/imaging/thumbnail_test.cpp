// Previews through libvips' thumbnailer: what its own thumbnail of the file
// gives (flattened onto white as the preview is), of the right size for
// awkward proportions, from bytes and from a file alike, and refused before
// decoding when the header declares too many pixels.
#include "imaging/thumbnail.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imaging/image_fixtures.hpp"
#include "imaging/image_io.hpp"

namespace lumidrel::imaging {
namespace {

namespace t = fixtures;
using vips::VImage;

constexpr int PREVIEW_EDGE = 160;

// Content that makes every filter earn its keep: smooth gradients (where
// Up and Average pay), hard edges (Paeth's three choices) and noise.
VImage textured(int width, int height, int bands) {
  VImage xy = VImage::xyz(width, height);
  VImage x = xy.extract_band(0);
  VImage y = xy.extract_band(1);
  VImage noise = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 12.0)->set("mean", 0.0));
  std::vector<VImage> planes;
  for (int b = 0; b < bands; ++b) {
    VImage plane = (x * (1.3 + b) + y * (0.7 * (b + 1))) % 256;
    plane = plane + (((x / 9).floor() + (y / 7).floor() + b) % 2) * 60 + noise;  // a checkerboard of hard edges
    planes.push_back(plane);
  }
  VImage image = VImage::bandjoin(planes).cast(VIPS_FORMAT_UCHAR);
  const bool grey = bands <= 2;
  return image.copy(VImage::option()->set("interpretation", grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
}

// A photo's kind of content for comparing resampled previews: smooth
// gradients, a hard-edged disc and a little sensor noise.
VImage photo_like(int width, int height, int bands) {
  VImage xy = VImage::xyz(width, height);
  VImage x = xy.extract_band(0);
  VImage y = xy.extract_band(1);
  VImage noise = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 3.0)->set("mean", 0.0));
  const double cx = width * 0.3;
  const double cy = height * 0.4;
  const double r = std::min(width, height) * 0.2;
  VImage inside = (x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r;
  std::vector<VImage> planes;
  for (int b = 0; b < bands; ++b) {
    VImage smooth = x * (180.0 / width) + (y * (0.03 + 0.01 * b)).sin() * 25 + 30 + 20 * b;
    planes.push_back(inside.ifthenelse(230 - 60 * b, smooth) + noise);
  }
  return VImage::bandjoin(planes)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
}

// The same with an alpha band: opaque, fully transparent (over colours that
// must not show) and graded areas.
VImage with_alpha(const VImage& colour) {
  VImage x = VImage::xyz(colour.width(), colour.height()).extract_band(0);
  VImage alpha = x * (255.0 / std::max(1, colour.width() - 1));
  VImage band = ((x % 100) < 20).ifthenelse(0, alpha);  // transparent stripes
  return colour.bandjoin(band.cast(VIPS_FORMAT_UCHAR));
}

std::string png_with_filter(const VImage& image, int filter) {
  void* buffer = nullptr;
  std::size_t length = 0;
  image.write_to_buffer(".png", &buffer, &length,
                        VImage::option()->set("filter", filter)->set("compression", 6)->set("strip", true));
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

double largest_difference(const VImage& a, const VImage& b) { return (a.cast(VIPS_FORMAT_INT) - b).abs().max(); }

// libvips' own thumbnail of a PNG, made here without the image layer, then
// the preview's flattening onto white.
VImage libvips_own_preview(const std::string& png) {
  VipsBlob* blob = vips_blob_new(nullptr, png.data(), png.size());
  const VImage preview =
      flatten_on_white(
          VImage::thumbnail_buffer(blob, PREVIEW_EDGE,
                                   VImage::option()->set("height", PREVIEW_EDGE)->set("size", VIPS_SIZE_DOWN)))
          .copy_memory();
  vips_area_unref(reinterpret_cast<VipsArea*>(blob));
  return preview;
}

class Thumbnail : public t::ImagingTest {};

TEST_F(Thumbnail, PreviewsMatchWhatLibvipsMakesOfTheSameFile) {
  struct Case {
    const char* name;
    int width;
    int height;
    int bands;
  };
  const Case cases[] = {
      {"RGB, odd size", 997, 631, 3},
      {"grey, tall", 283, 1299, 1},
      {"RGBA with transparent areas", 811, 500, 4},
      {"grey with alpha", 333, 222, 2},
      {"smaller than a preview, never enlarged", 120, 90, 3},
      {"a thin strip", 2400, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool alpha = c.bands == 2 || c.bands == 4;
    const VImage colour = photo_like(c.width, c.height, alpha ? c.bands - 1 : c.bands);
    const std::string png = png_with_filter(alpha ? with_alpha(colour) : colour, VIPS_FOREIGN_PNG_FILTER_ALL);
    const VImage ours = flatten_on_white(thumbnail_image(png, PREVIEW_EDGE)).copy_memory();
    const VImage theirs = libvips_own_preview(png);
    ASSERT_EQ(ours.width(), theirs.width());
    ASSERT_EQ(ours.height(), theirs.height());
    ASSERT_EQ(ours.bands(), 3);
    const VImage difference = (ours.cast(VIPS_FORMAT_INT) - theirs).abs();
    // The same box-then-Lanczos reduction, rounded at other steps: libvips'
    // own thumbnail of the image in memory is no closer (0.5 on average,
    // tens of levels at the disc's edge).
    EXPECT_LE(difference.avg(), 1.0);
    EXPECT_LE((difference > 10).avg() / 255, 0.01) << "share of pixels more than 10 levels off";
  }
}

TEST_F(Thumbnail, PreviewSizesMatchLibvipsForAwkwardProportions) {
  for (const auto& [width, height] : {std::pair{6000, 4000}, std::pair{4000, 6000}, std::pair{641, 479},
                                      std::pair{161, 160}, std::pair{160, 161}, std::pair{1999, 3}, std::pair{7, 7}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const std::string png = png_with_filter(t::solid(width, height, {40, 90, 200}), VIPS_FOREIGN_PNG_FILTER_NONE);
    const VImage ours = thumbnail_image(png, PREVIEW_EDGE);
    const VImage theirs = libvips_own_preview(png);
    EXPECT_EQ(ours.width(), theirs.width());
    EXPECT_EQ(ours.height(), theirs.height());
    EXPECT_LE(largest_difference(flatten_on_white(ours), theirs), 1.0);
  }
}

TEST_F(Thumbnail, AColourProfileChangesNothing) {
  // libvips' thumbnailer leaves RGB pixels as they are whatever profile they
  // carry, and so do we: the profile only rides along.
  const VImage colour = photo_like(900, 700, 3);
  const std::string profiled = t::encode(t::with_profile(colour, "p3"), ".png");
  ASSERT_NE(profiled.find("iCCP"), std::string::npos);
  const VImage ours = flatten_on_white(thumbnail_image(profiled, PREVIEW_EDGE)).copy_memory();
  EXPECT_EQ(largest_difference(ours, flatten_on_white(thumbnail_image(t::encode(colour, ".png"), PREVIEW_EDGE))), 0.0);
  EXPECT_LE((ours.cast(VIPS_FORMAT_INT) - libvips_own_preview(profiled)).abs().avg(), 1.0);
}

TEST_F(Thumbnail, AFileGivesTheSamePreviewAsItsBytes) {
  const std::string png = png_with_filter(textured(700, 300, 3), VIPS_FOREIGN_PNG_FILTER_ALL);
  const auto path = std::filesystem::temp_directory_path() / ("thumbnail-" + std::to_string(::getpid()) + ".png");
  std::ofstream(path, std::ios::binary) << png;
  const VImage from_file = thumbnail_image_file(path, PREVIEW_EDGE).copy_memory();
  std::filesystem::remove(path);
  EXPECT_EQ(largest_difference(from_file, thumbnail_image(png, PREVIEW_EDGE)), 0.0);
}

TEST_F(Thumbnail, AHugeDeclaredSizeIsRefusedBeforeDecoding) {
  EXPECT_THROW(thumbnail_image(t::png_declaring(100000, 100000), PREVIEW_EDGE), ImageTooLargeError);
  EXPECT_THROW(thumbnail_image(t::png_declaring(2000, 1000), PREVIEW_EDGE, 1'999'999), ImageTooLargeError);
}

}  // namespace
}  // namespace lumidrel::imaging
