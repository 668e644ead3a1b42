// Our PNG decoder for previews: exact pixels for every filter and pixel
// layout, previews that match what libvips makes of the same file, refusal
// of damaged data, and the kinds of PNG it leaves to libvips.
#include "imaging/png_reduce.hpp"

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

std::optional<ReducedPng> reduce(const std::string& png, int factor, std::int64_t max_pixels = DEFAULT_MAX_PIXELS) {
  return decode_png_reduced(
      png, [factor](int, int) { return factor; }, max_pixels);
}

VImage as_image(const ReducedPng& r) {
  return VImage::new_from_memory(const_cast<unsigned char*>(r.pixels.data()), r.pixels.size(), r.width, r.height,
                                 r.bands, VIPS_FORMAT_UCHAR)
      .copy_memory();
}

double largest_difference(const VImage& a, const VImage& b) { return (a.cast(VIPS_FORMAT_INT) - b).abs().max(); }

// What libvips itself made of a PNG before our decoder: its thumbnailer,
// then the preview's flattening onto white.
VImage libvips_preview(const std::string& png) {
  VipsBlob* blob = vips_blob_new(nullptr, png.data(), png.size());
  const VImage preview =
      flatten_on_white(
          VImage::thumbnail_buffer(blob, PREVIEW_EDGE,
                                   VImage::option()->set("height", PREVIEW_EDGE)->set("size", VIPS_SIZE_DOWN)))
          .copy_memory();
  vips_area_unref(reinterpret_cast<VipsArea*>(blob));
  return preview;
}

class PngReduce : public t::ImagingTest {};

struct FilterCase {
  const char* name;
  int flag;
};
const FilterCase FILTERS[] = {
    {"none", VIPS_FOREIGN_PNG_FILTER_NONE},   {"sub", VIPS_FOREIGN_PNG_FILTER_SUB},
    {"up", VIPS_FOREIGN_PNG_FILTER_UP},       {"average", VIPS_FOREIGN_PNG_FILTER_AVG},
    {"paeth", VIPS_FOREIGN_PNG_FILTER_PAETH}, {"adaptive", VIPS_FOREIGN_PNG_FILTER_ALL},
};

TEST_F(PngReduce, UnfiltersEveryFilterAndPixelLayoutExactly) {
  // Odd widths put the last pixel against the end of the row; one column
  // leaves Sub and Paeth nothing on the left.
  for (const auto& [width, height] : {std::pair{37, 23}, std::pair{1, 9}}) {
    for (int bands = 1; bands <= 4; ++bands) {
      const bool alpha = bands == 2 || bands == 4;
      const VImage source = alpha ? with_alpha(textured(width, height, bands - 1)) : textured(width, height, bands);
      // Transparency is flattened onto white by the decoder, as the
      // preview's libvips path does after resampling.
      const VImage expected =
          alpha ? flatten_on_white(source).extract_band(0, VImage::option()->set("n", bands == 2 ? 1 : 3)) : source;
      for (const FilterCase& filter : FILTERS) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + ", " + std::to_string(bands) +
                     " bands, filter " + filter.name);
        auto reduced = reduce(png_with_filter(source, filter.flag), 1);
        ASSERT_TRUE(reduced);
        ASSERT_EQ(reduced->width, width);
        ASSERT_EQ(reduced->height, height);
        ASSERT_EQ(reduced->bands, alpha ? bands - 1 : bands);
        // libvips flattens in floating point; ours rounds the same value.
        EXPECT_LE(largest_difference(as_image(*reduced), expected), alpha ? 1.0 : 0.0);
      }
    }
  }
}

TEST_F(PngReduce, BoxAveragesWholeBlocksAndWhatIsLeftAtTheEdges) {
  // 5 × 3 grey, factor 2: blocks of 2 × 2, the last column and row averaging
  // the pixels left.
  const std::vector<unsigned char> grey = {10,  20, 30, 40, 50,  //
                                           30,  40, 50, 60, 71,  //
                                           100, 0,  7,  9,  255};
  VImage image =
      VImage::new_from_memory(const_cast<unsigned char*>(grey.data()), grey.size(), 5, 3, 1, VIPS_FORMAT_UCHAR);
  auto reduced = reduce(png_with_filter(image, VIPS_FOREIGN_PNG_FILTER_ALL), 2);
  ASSERT_TRUE(reduced);
  EXPECT_EQ(reduced->width, 3);
  EXPECT_EQ(reduced->height, 2);
  // (10+20+30+40)/4 = 25, (30+40+50+60)/4 = 45, (50+71)/2 = 60.5 → 61,
  // (100+0)/2 = 50, (7+9)/2 = 8, 255.
  EXPECT_EQ(reduced->pixels, (std::vector<unsigned char>{25, 45, 61, 50, 8, 255}));
}

TEST_F(PngReduce, PreviewsMatchWhatLibvipsMakesOfTheSameFile) {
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
    ASSERT_TRUE(reduce(png, 1));  // this PNG does take our path
    const VImage ours = flatten_on_white(thumbnail_image(png, PREVIEW_EDGE)).copy_memory();
    const VImage theirs = libvips_preview(png);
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

TEST_F(PngReduce, PreviewSizesMatchLibvipsForAwkwardProportions) {
  for (const auto& [width, height] : {std::pair{6000, 4000}, std::pair{4000, 6000}, std::pair{641, 479},
                                      std::pair{161, 160}, std::pair{160, 161}, std::pair{1999, 3}, std::pair{7, 7}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const std::string png = png_with_filter(t::solid(width, height, {40, 90, 200}), VIPS_FOREIGN_PNG_FILTER_NONE);
    const VImage ours = thumbnail_image(png, PREVIEW_EDGE);
    const VImage theirs = libvips_preview(png);
    EXPECT_EQ(ours.width(), theirs.width());
    EXPECT_EQ(ours.height(), theirs.height());
    EXPECT_LE(largest_difference(flatten_on_white(ours), theirs), 1.0);
  }
}

TEST_F(PngReduce, AColourProfileChangesNothing) {
  // libvips' thumbnailer leaves RGB pixels as they are whatever profile they
  // carry, and so do we: the profile only rides along.
  const VImage colour = photo_like(900, 700, 3);
  const std::string profiled = t::encode(t::with_profile(colour, "p3"), ".png");
  ASSERT_NE(profiled.find("iCCP"), std::string::npos);
  ASSERT_TRUE(reduce(profiled, 1));
  const VImage ours = flatten_on_white(thumbnail_image(profiled, PREVIEW_EDGE)).copy_memory();
  EXPECT_EQ(largest_difference(ours, flatten_on_white(thumbnail_image(t::encode(colour, ".png"), PREVIEW_EDGE))), 0.0);
  EXPECT_LE((ours.cast(VIPS_FORMAT_INT) - libvips_preview(profiled)).abs().avg(), 1.0);
}

TEST_F(PngReduce, AFileGivesTheSamePreviewAsItsBytes) {
  const std::string png = png_with_filter(textured(700, 300, 3), VIPS_FOREIGN_PNG_FILTER_ALL);
  const auto path = std::filesystem::temp_directory_path() / ("png-reduce-" + std::to_string(::getpid()) + ".png");
  std::ofstream(path, std::ios::binary) << png;
  const VImage from_file = thumbnail_image_file(path, PREVIEW_EDGE).copy_memory();
  std::filesystem::remove(path);
  EXPECT_EQ(largest_difference(from_file, thumbnail_image(png, PREVIEW_EDGE)), 0.0);
}

// ---- refusals ---------------------------------------------------------------

std::string big_endian32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A 4 × 2 8-bit RGB PNG put together by hand from its IDAT payload.
std::string rgb_png(const std::string& idat_payload, const std::string& before_idat = "") {
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         t::png_chunk("IHDR" + big_endian32(4) + big_endian32(2) + std::string("\x08\x02\0\0\0", 5)) + before_idat +
         t::png_chunk("IDAT" + idat_payload) + t::png_chunk("IEND");
}

std::string rows(int count, char filter = 0) {
  std::string out;
  for (int y = 0; y < count; ++y) out += filter + std::string(12, static_cast<char>(y * 40));
  return out;
}

// The preview's pixels, or nullopt where reading them fails.
template <typename Make>
std::optional<VImage> preview_or_failure(const Make& make) {
  try {
    return make().copy_memory();
  } catch (const ImageDecodeError&) {
  } catch (const vips::VError&) {
    vips_error_clear();
  }
  return std::nullopt;
}

TEST_F(PngReduce, DamagedDataIsRefusedAndLeftToLibvips) {
  const std::string good = rgb_png(t::zlib_stored(rows(2)));
  ASSERT_TRUE(reduce(good, 1));
  const std::size_t idat_data = good.find("IDAT") + 4;

  std::string bad_crc = good;
  bad_crc[idat_data + 10] ^= 0x01;
  std::string bad_ancillary_crc = rgb_png(t::zlib_stored(rows(2)), t::png_chunk(std::string("tEXtk\0v", 7)));
  bad_ancillary_crc[bad_ancillary_crc.find("tEXt") + 6] ^= 0x01;
  // A flipped byte of the zlib checksum under a correct chunk CRC: only the
  // inflater can notice.
  std::string adler_payload = t::zlib_stored(rows(2));
  adler_payload.back() ^= 0x01;
  const std::string bad_adler = rgb_png(adler_payload);
  const std::string split_payload = t::zlib_stored(rows(2));
  std::string unknown_critical = rgb_png(t::zlib_stored(rows(2)), t::png_chunk("ZZZZ"));

  struct Case {
    const char* name;
    std::string png;
  };
  const Case cases[] = {
      {"a bad CRC in IDAT", bad_crc},
      {"a bad CRC in a text chunk", bad_ancillary_crc},
      {"a bad zlib checksum", bad_adler},
      {"truncated inside IDAT", good.substr(0, idat_data + 8)},
      {"no IEND", good.substr(0, good.size() - 12)},
      {"one row short", rgb_png(t::zlib_stored(rows(1)))},
      {"an unknown filter type", rgb_png(t::zlib_stored(rows(2, 5)))},
      {"no IDAT", std::string(good.substr(0, 33)) + t::png_chunk("IEND")},
      {"IDATs apart", good.substr(0, 33) + t::png_chunk("IDAT" + split_payload.substr(0, 10)) +
                          t::png_chunk(std::string("tEXtk\0v", 7)) + t::png_chunk("IDAT" + split_payload.substr(10)) +
                          t::png_chunk("IEND")},
      {"an unknown critical chunk", unknown_critical},
      {"IHDR not first",
       std::string("\x89PNG\r\n\x1a\n", 8) + t::png_chunk(std::string("tEXtk\0v", 7)) + good.substr(8)},
      {"not a PNG", "GIF89a......"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(reduce(c.png, 1), ImageDecodeError);
    // The preview then is libvips' own reading of the file, lenient or not:
    // our refusal alone never fails it.
    const auto ours = preview_or_failure([&] { return thumbnail_image(c.png, PREVIEW_EDGE); });
    const auto theirs = preview_or_failure([&] {
      VipsBlob* blob = vips_blob_new(nullptr, c.png.data(), c.png.size());
      const VImage preview = VImage::thumbnail_buffer(blob, PREVIEW_EDGE,
                                                      VImage::option()
                                                          ->set("height", PREVIEW_EDGE)
                                                          ->set("size", VIPS_SIZE_DOWN)
                                                          ->set("fail_on", VIPS_FAIL_ON_ERROR));
      vips_area_unref(reinterpret_cast<VipsArea*>(blob));
      return preview;
    });
    ASSERT_EQ(ours.has_value(), theirs.has_value());
    if (ours) {
      EXPECT_EQ(largest_difference(*ours, *theirs), 0.0);
    }
  }
  // libspng stops at the end of the zlib stream once every row is there, as
  // libpng does: bytes after it are not read, and the pixels are whole.
  for (const std::string& extra : {std::string("x"), std::string()}) {
    const std::string payload = extra.empty() ? t::zlib_stored(rows(2)) + "junk" : t::zlib_stored(rows(2) + extra);
    auto reduced = reduce(rgb_png(payload), 1);
    ASSERT_TRUE(reduced);
    EXPECT_EQ(reduced->pixels, reduce(good, 1)->pixels);
  }
}

TEST_F(PngReduce, AHugeDeclaredSizeIsRefusedBeforeAnythingIsInflated) {
  EXPECT_THROW(reduce(t::png_declaring(100000, 100000), 1), ImageTooLargeError);
  EXPECT_THROW(reduce(t::png_declaring(2000, 1000), 1, 1'999'999), ImageTooLargeError);
  // Within the limit, a few bytes cannot fill 8000 × 4000 pixels: refused
  // without taking the image's memory.
  EXPECT_THROW(reduce(t::png_declaring(8000, 4000), 1), ImageDecodeError);
}

TEST_F(PngReduce, OtherKindsOfPngAreLeftToLibvips) {
  const VImage rgb = textured(40, 30, 3);
  auto save = [&](const VImage& image, vips::VOption* options) {
    void* buffer = nullptr;
    std::size_t length = 0;
    image.write_to_buffer(".png", &buffer, &length, options);
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
  };
  const std::string plain = png_with_filter(rgb, VIPS_FOREIGN_PNG_FILTER_ALL);
  auto with_chunk_after_header = [&](const std::string& chunk) {
    return plain.substr(0, 33) + chunk + plain.substr(33);
  };
  struct Case {
    const char* name;
    std::string png;
  };
  const Case cases[] = {
      {"16-bit", save(rgb.cast(VIPS_FORMAT_USHORT) * 256, VImage::option()->set("bitdepth", 16))},
      {"palette", save(rgb, VImage::option()->set("palette", true))},
      {"interlaced", save(rgb, VImage::option()->set("interlace", true))},
      {"a transparent colour", with_chunk_after_header(t::png_chunk("tRNS" + std::string("\0\1\0\2\0\3", 6)))},
      // A TIFF header with an empty directory: libspng drops an eXIf chunk
      // too short to be EXIF.
      {"EXIF", with_chunk_after_header(t::png_chunk(std::string("eXIfMM\0*\0\0\0\x08\0\0", 14)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(reduce(c.png, 1).has_value());
  }
  // libvips then makes the preview as before.
  const VImage preview = thumbnail_image(cases[0].png, PREVIEW_EDGE);
  EXPECT_EQ(preview.width(), 40);
  EXPECT_EQ(preview.height(), 30);
}

}  // namespace
}  // namespace lumidrel::imaging
