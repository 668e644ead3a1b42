#pragma once
// Small images made on the spot for the imaging tests, and ways to look into
// encoded results.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/image_io.hpp"

namespace lumidrel::imaging::fixtures {

// Starts the image library once for the whole test binary.
class ImagingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_imaging(); }
};

// A width × height sRGB image of one colour (3 or 4 numbers per pixel).
vips::VImage solid(int width, int height, const std::vector<double>& pixel);
// Pixel value at x of every pixel in a 1-band 8-bit ramp: x % 256.
vips::VImage column_ramp(int width, int height);
// Encodes with libvips' own savers (".png", ".jpg", ".bmp", ...).
std::string encode(const vips::VImage& image, const char* suffix);
// A JPEG whose EXIF orientation tag says how to show it.
std::string jpeg_with_orientation(const vips::VImage& image, int orientation);
// A PNG whose header declares width × height and holds almost nothing.
std::string png_declaring(std::uint32_t width, std::uint32_t height);

// An uncompressed width × height RGB PNG, one colour per frame. One colour
// makes a still PNG; more make an animated one (acTL ahead of the first IDAT,
// every further frame in an fcTL and an fdAT). Both carry a text chunk
// ahead of the animation control, as encoders often write.
std::string png_frames(int width, int height, const std::vector<std::array<unsigned char, 3>>& colours);

// Pieces for building PNGs by hand: a chunk with its length and CRC from its
// type and data ("IHDR" + 13 bytes), and a zlib stream holding data (at most
// 65 535 bytes) in one stored block.
std::string png_chunk(const std::string& type_and_data);
std::string zlib_stored(const std::string& data);

// The image carrying one of libvips' built-in colour profiles ("p3", ...)
// as its embedded profile; the pixels are left as they are.
vips::VImage with_profile(const vips::VImage& image, const char* name);

// Decodes bytes fully into memory (so they need not outlive the result).
vips::VImage decode(const std::string& bytes);
std::vector<double> pixel(const vips::VImage& image, int x, int y);

}  // namespace lumidrel::imaging::fixtures
