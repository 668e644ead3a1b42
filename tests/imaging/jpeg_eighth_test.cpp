// Our reader of JPEGs at an eighth of their size: the same pixels libjpeg's
// 1/8 scaled decoding gives, previews that match libvips', refusal of
// damaged data and the kinds of JPEG it leaves to libvips.
#include "imaging/jpeg_eighth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "imaging/image_fixtures.hpp"
#include "imaging/image_io.hpp"

namespace lumidrel::imaging {
namespace {

namespace t = fixtures;
using vips::VImage;

constexpr int EDGE = 160;

// Gradients, a hard-edged disc of another colour and sensor noise.
VImage jpeg_scene(int width, int height, int bands) {
  VImage xy = VImage::xyz(width, height);
  VImage x = xy.extract_band(0);
  VImage y = xy.extract_band(1);
  VImage noise = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 4.0)->set("mean", 0.0));
  VImage inside = (x - width * 0.3) * (x - width * 0.3) + (y - height * 0.45) * (y - height * 0.45) <
                  std::min(width, height) * std::min(width, height) * 0.06;
  std::vector<VImage> planes;
  for (int b = 0; b < bands; ++b) {
    VImage smooth = x * (150.0 / width) + (y * (0.02 + 0.01 * b)).sin() * 30 + 40 + 25 * b;
    planes.push_back(inside.ifthenelse(220 - 90 * b, smooth) + noise);
  }
  return VImage::bandjoin(planes)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
}

std::string encode_jpeg(const VImage& image, vips::VOption* options) {
  void* buffer = nullptr;
  std::size_t length = 0;
  image.write_to_buffer(".jpg", &buffer, &length, options->set("strip", true));
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

std::optional<JpegEighth> eighth(const std::string& bytes, std::int64_t max_pixels = DEFAULT_MAX_PIXELS,
                                 int threads = 1) {
  return decode_jpeg_eighth(
      bytes, max_pixels, [](int, int) { return true; }, threads);
}

VImage pixels_of(const JpegEighth& e) {
  return VImage::new_from_memory(const_cast<unsigned char*>(e.pixels.data()), e.pixels.size(), e.width, e.height,
                                 e.bands, VIPS_FORMAT_UCHAR)
      .copy_memory();
}

// libjpeg's 1/8 scaled decoding, through libvips.
VImage libjpeg_eighth(const std::string& bytes) {
  return VImage::new_from_buffer(bytes.data(), bytes.size(), "", VImage::option()->set("shrink", 8)).copy_memory();
}

VImage libvips_thumbnail(const std::string& bytes) {
  VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
  const VImage preview =
      flatten_on_white(
          VImage::thumbnail_buffer(blob, EDGE, VImage::option()->set("height", EDGE)->set("size", VIPS_SIZE_DOWN)))
          .copy_memory();
  vips_area_unref(reinterpret_cast<VipsArea*>(blob));
  return preview;
}

VImage difference(const VImage& a, const VImage& b) { return (a.cast(VIPS_FORMAT_INT) - b).abs(); }

class JpegEighthTest : public t::ImagingTest {};

TEST_F(JpegEighthTest, GivesThePixelsOfLibjpegsEighthScale) {
  // Odd sizes leave partial MCUs at the right and bottom; optimised tables
  // have long codes that take the slow path; restart markers split the data.
  // Chroma at full resolution makes libjpeg's eighth pure DC, as ours is.
  struct Case {
    const char* name;
    int bands;
    vips::VOption* options;
  };
  const Case cases[] = {
      {"grey", 1, VImage::option()->set("Q", 90)},
      {"colour 4:4:4", 3, VImage::option()->set("Q", 80)->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF)},
      {"optimised tables", 3,
       VImage::option()->set("Q", 97)->set("optimize_coding", true)->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF)},
      {"restart markers", 3,
       VImage::option()->set("Q", 75)->set("restart_interval", 3)->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF)},
      {"restart markers, grey", 1, VImage::option()->set("Q", 75)->set("restart_interval", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = encode_jpeg(jpeg_scene(203, 131, c.bands), c.options);
    const auto ours = eighth(bytes);
    ASSERT_TRUE(ours);
    const VImage theirs = libjpeg_eighth(bytes);
    ASSERT_EQ(ours->width, theirs.width());
    ASSERT_EQ(ours->height, theirs.height());
    ASSERT_EQ(ours->bands, theirs.bands());
    EXPECT_EQ(difference(pixels_of(*ours), theirs).max(), 0.0);
  }
}

TEST_F(JpegEighthTest, PreviewsMatchWhatLibvipsMakes) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"colour 4:2:0, odd size", encode_jpeg(jpeg_scene(2601, 1703, 3), VImage::option()->set("Q", 85))},
      {"grey, a strip", encode_jpeg(jpeg_scene(3000, 130, 1), VImage::option()->set("Q", 90))},
      {"colour 4:4:4",
       encode_jpeg(jpeg_scene(1300, 2700, 3), VImage::option()->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF))},
      // Turned by its EXIF orientation: 2601 × 1703 shows 1703 wide.
      {"shown turned", t::jpeg_with_orientation(jpeg_scene(2601, 1703, 3), 6)},
      {"mirrored", t::jpeg_with_orientation(jpeg_scene(2601, 1703, 3), 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(eighth(c.bytes));  // this JPEG does take our path
    const VImage ours = flatten_on_white(thumbnail_image(c.bytes, EDGE)).copy_memory();
    const VImage theirs = libvips_thumbnail(c.bytes);
    ASSERT_EQ(ours.width(), theirs.width());
    ASSERT_EQ(ours.height(), theirs.height());
    // Colour subsampled 2 × 2 is repeated where libjpeg interpolates it,
    // and our Lanczos weights are exact where libvips' 8-bit ones are
    // coarse: both show at sharp edges only.
    const VImage off = difference(ours, theirs);
    EXPECT_LE(off.avg(), 1.0);
    EXPECT_LE((off > 10).avg() / 255, 0.01) << "share of pixels more than 10 levels off";
  }
}

TEST_F(JpegEighthTest, AColourProfileChangesNothing) {
  // libvips' thumbnailer leaves RGB pixels as they are whatever profile they
  // carry, and so do we.
  const VImage colour = jpeg_scene(2601, 1703, 3);
  const std::string profiled = t::encode(t::with_profile(colour, "p3"), ".jpg");
  ASSERT_NE(profiled.find("ICC_PROFILE"), std::string::npos);
  ASSERT_TRUE(eighth(profiled));
  const VImage ours = flatten_on_white(thumbnail_image(profiled, EDGE)).copy_memory();
  EXPECT_EQ(difference(ours, flatten_on_white(thumbnail_image(t::encode(colour, ".jpg"), EDGE))).max(), 0.0);
  EXPECT_LE(difference(ours, libvips_thumbnail(profiled)).avg(), 1.0);
}

TEST_F(JpegEighthTest, SmallReductionsStayWithLibvips) {
  // A reduction under 16 times: libvips decodes at a quarter or more.
  const std::string bytes = encode_jpeg(jpeg_scene(2559, 100, 3), VImage::option());
  const VImage ours = thumbnail_image(bytes, EDGE).copy_memory();
  EXPECT_EQ(difference(ours, libvips_thumbnail(bytes)).max(), 0.0);
}

// Where the coded data of a JPEG with one scan starts: after the SOS
// segment.
std::size_t scan_data(const std::string& bytes) {
  const std::size_t sos = bytes.find("\xFF\xDA");
  return sos + 2 + (static_cast<unsigned char>(bytes[sos + 2]) << 8 | static_cast<unsigned char>(bytes[sos + 3]));
}

// Overwrites coded data from `at` with stuffed 0xFF bytes, which read as a
// run of one bits: no Huffman code is all ones.
std::string with_invalid_code(std::string bytes, std::size_t at) {
  for (std::size_t i = 0; i < 8; ++i) bytes.replace(at + 2 * i, 2, "\xFF\x00", 2);
  return bytes;
}

TEST_F(JpegEighthTest, TwoThreadsReadWhatOneReads) {
  // Noisy enough for coded data worth a second thread (a few hundred KiB).
  auto noisy = [](int bands) {
    VImage base = jpeg_scene(1500, 1100, bands).cast(VIPS_FORMAT_INT);
    return (base + VImage::gaussnoise(1500, 1100, VImage::option()->set("sigma", 25.0)->set("mean", 0.0)))
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
  };
  const std::string grey = encode_jpeg(noisy(1), VImage::option()->set("Q", 92));
  const std::string colour = encode_jpeg(noisy(3), VImage::option()->set("Q", 85));
  ASSERT_GT(grey.size(), 512u * 1024);
  for (const std::string* bytes : {&grey, &colour}) {
    const auto one = eighth(*bytes, DEFAULT_MAX_PIXELS, 1);
    const auto two = eighth(*bytes, DEFAULT_MAX_PIXELS, 2);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->pixels, two->pixels);
  }
  EXPECT_EQ(difference(pixels_of(*eighth(grey, DEFAULT_MAX_PIXELS, 2)), libjpeg_eighth(grey)).max(), 0.0);

  // Damage in either half is found, whichever thread reads it.
  const std::size_t data = scan_data(grey);
  const std::size_t coded = grey.size() - 2 - data;
  for (const double where : {0.25, 0.75}) {
    SCOPED_TRACE(where);
    const auto at = data + static_cast<std::size_t>(coded * where);
    EXPECT_THROW(eighth(with_invalid_code(grey, at), DEFAULT_MAX_PIXELS, 2), ImageDecodeError);
    EXPECT_THROW(eighth(grey.substr(0, at) + "\xFF\xD9", DEFAULT_MAX_PIXELS, 2), ImageDecodeError);
  }
}

// ---- refusals ---------------------------------------------------------------

TEST_F(JpegEighthTest, DamagedDataIsRefused) {
  const std::string good = encode_jpeg(jpeg_scene(64, 48, 3), VImage::option()->set("Q", 90));
  ASSERT_TRUE(eighth(good));
  const std::size_t data = scan_data(good);

  const std::string bad_code = with_invalid_code(good, data + 20);
  // Restart markers must count 0, 1, 2, ...
  std::string restarts = encode_jpeg(jpeg_scene(64, 48, 3), VImage::option()->set("restart_interval", 1));
  ASSERT_TRUE(eighth(restarts));
  const std::size_t second = restarts.find("\xFF\xD1");
  ASSERT_NE(second, std::string::npos);
  restarts[second + 1] = '\xD3';
  // The standard DC table's first counts (0 of 1 bit, 1 of 2 bits) as 2 and
  // 0: as many values, but two 1-bit codes, the second all ones.
  std::string bad_table = good;
  const std::size_t dht = bad_table.find("\xFF\xC4");
  ASSERT_EQ(bad_table[dht + 4], '\0');  // DC table 0
  ASSERT_EQ(bad_table.substr(dht + 5, 2), std::string("\0\1", 2));
  bad_table.replace(dht + 5, 2, "\2\0", 2);
  // SOF0 declaring 100000 × 100000.
  std::string huge = good;
  const std::size_t sof = huge.find("\xFF\xC0");
  huge.replace(sof + 5, 4, "\x86\xA0\x86\xA0", 4);

  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"an invalid Huffman code", bad_code},
      {"a Huffman table with more codes than fit", bad_table},
      {"restart markers out of sequence", restarts},
      {"cut inside the coded data", good.substr(0, data + (good.size() - data) / 2)},
      {"coded data cut short before its end marker", good.substr(0, data + 40) + "\xFF\xD9"},
      {"cut inside the headers", good.substr(0, data - 30)},
      {"not a JPEG", "\xFF\xD8 no markers here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(eighth(c.bytes), ImageDecodeError);
  }
  EXPECT_THROW(eighth(huge), ImageTooLargeError);
  EXPECT_THROW(eighth(good, 64 * 48 - 1), ImageTooLargeError);
}

TEST_F(JpegEighthTest, OtherKindsOfJpegAreLeftToLibvips) {
  const VImage colour = jpeg_scene(64, 48, 3);
  const std::string plain = encode_jpeg(colour, VImage::option());
  // A segment right after the start of image.
  auto with_segment = [&](const std::string& marker, const std::string& body) {
    const auto length = static_cast<unsigned>(body.size() + 2);
    return plain.substr(0, 2) + marker + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) + body +
           plain.substr(2);
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"progressive", encode_jpeg(colour, VImage::option()->set("interlace", true))},
      {"CMYK", encode_jpeg(colour.bandjoin(colour.extract_band(0))
                               .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK)),
                           VImage::option())},
      {"Adobe RGB samples", with_segment("\xFF\xEE", std::string("Adobe\0\x64\0\0\0\0\0", 12))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(eighth(c.bytes).has_value());
  }
  // Nor does it decode what its caller does not want.
  EXPECT_FALSE(decode_jpeg_eighth(plain, DEFAULT_MAX_PIXELS, [](int, int) { return false; }).has_value());
}

}  // namespace
}  // namespace lumidrel::imaging
