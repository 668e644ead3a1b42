// The encoders and what metadata they carry: exactly the EXIF block given
// (with or without its orientation tag), a colour profile that fits, dpi.
#include "imaging/image_encode.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "imaging/exif_edit.hpp"
#include "imaging/image_fixtures.hpp"
#include "imaging/image_io.hpp"

namespace lumidrel::imaging {
namespace {

using fixtures::ImagingTest;
using vips::VImage;
namespace t = lumidrel::imaging::fixtures;

using ImageEncode = ImagingTest;

// EXIF as a camera writes it: a maker and an orientation.
std::string camera_exif(int orientation) {
  VImage tagged = t::solid(16, 16, {1, 2, 3}).copy();
  tagged.set(VIPS_META_ORIENTATION, orientation);
  tagged.set("exif-ifd0-Make", "Lumidrel (Lumidrel, ASCII, 9 components, 9 bytes)");
  return *metadata_of(t::decode(t::encode(tagged, ".jpg"))).exif;
}

bool has_field(const VImage& image, const char* name) { return image.get_typeof(name) != 0; }

TEST_F(ImageEncode, WritesExactlyTheExifBlockGiven) {
  const std::string with_orientation = camera_exif(6);
  std::string without_orientation = with_orientation;
  ASSERT_TRUE(remove_exif_orientation(without_orientation));
  ASSERT_EQ(without_orientation.size(), with_orientation.size()) << "edited in place";
  ASSERT_FALSE(exif_orientation(without_orientation));
  ASSERT_TRUE(exif_has_entries(without_orientation));

  VImage image = t::solid(24, 16, {200, 100, 50});
  for (ImageFormat format : {ImageFormat::jpeg, ImageFormat::png, ImageFormat::webp}) {
    SCOPED_TRACE(static_cast<int>(format));
    EncodeOptions options{.format = format};

    VImage kept = t::decode(encode_image(image, options, {.exif = with_orientation}));
    EXPECT_EQ(kept.get_int(VIPS_META_ORIENTATION), 6);
    EXPECT_TRUE(has_field(kept, "exif-ifd0-Make"));

    // libvips would add an orientation tag of its own here.
    VImage upright = t::decode(encode_image(image, options, {.exif = without_orientation}));
    EXPECT_FALSE(has_field(upright, "exif-ifd0-Orientation"));
    EXPECT_FALSE(has_field(upright, VIPS_META_ORIENTATION));
    EXPECT_TRUE(has_field(upright, "exif-ifd0-Make"));

    // ... and JPEG and WEBP would get a block even with none given.
    VImage bare = t::decode(encode_image(image, options));
    EXPECT_FALSE(has_field(bare, VIPS_META_EXIF_NAME));
    EXPECT_EQ(bare.width(), 24);
  }
}

TEST_F(ImageEncode, KeepsAProfileOnlyWhereItDescribesThePixels) {
  VImage profiled = t::solid(8, 8, {10, 20, 30}).icc_transform("srgb", VImage::option()->set("input_profile", "srgb"));
  const std::string rgb_profile = *metadata_of(profiled).icc;
  struct Case {
    const char* name;
    VImage image;
    ImageFormat format;
    bool kept;
  } cases[] = {
      {"RGB JPEG", t::solid(8, 8, {1, 2, 3}), ImageFormat::jpeg, true},
      {"RGBA PNG", t::solid(8, 8, {1, 2, 3, 4}), ImageFormat::png, true},
      {"RGB TIFF", t::solid(8, 8, {1, 2, 3}), ImageFormat::tiff, true},
      {"RGB WEBP", t::solid(8, 8, {1, 2, 3}), ImageFormat::webp, true},
      {"grey JPEG", t::column_ramp(8, 8), ImageFormat::jpeg, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VImage out = t::decode(encode_image(c.image, {.format = c.format}, {.icc = rgb_profile}));
    EXPECT_EQ(has_field(out, VIPS_META_ICC_NAME), c.kept);
  }
}

TEST_F(ImageEncode, JpegOptionsReachTheFile) {
  VImage image = t::solid(64, 64, {30, 160, 90});
  VImage full =
      t::decode(encode_image(image, {.format = ImageFormat::jpeg, .quality = 95, .chroma_subsampling = false}));
  EXPECT_STREQ(full.get_string("jpeg-chroma-subsample"), "4:4:4");
  EXPECT_EQ(full.get_int("jpeg-multiscan"), 0);

  VImage progressive = t::decode(
      encode_image(image, {.format = ImageFormat::jpeg, .quality = 40, .progressive = true, .optimize_coding = true}));
  EXPECT_STREQ(progressive.get_string("jpeg-chroma-subsample"), "4:2:0");
  EXPECT_EQ(progressive.get_int("jpeg-multiscan"), 1);
}

TEST_F(ImageEncode, BmpCarriesTheResolution) {
  VImage image = t::solid(10, 6, {9, 8, 7}).copy(VImage::option()->set("xres", 300 / 25.4)->set("yres", 150 / 25.4));
  const std::string bmp = encode_image(image, {.format = ImageFormat::bmp});
  ASSERT_EQ(bmp.substr(0, 2), "BM");
  auto le32 = [&](std::size_t at) {
    return static_cast<unsigned char>(bmp[at]) | static_cast<unsigned char>(bmp[at + 1]) << 8 |
           static_cast<unsigned char>(bmp[at + 2]) << 16 | static_cast<unsigned char>(bmp[at + 3]) << 24;
  };
  EXPECT_EQ(le32(38), 11811);  // 300 dpi in pixels per metre
  EXPECT_EQ(le32(42), 5906);
  VImage back = open_image(bmp);
  EXPECT_EQ(back.width(), 10);
  EXPECT_NEAR(flatten_on_white(back).getpoint(3, 3)[0], 9, 1);
}

TEST_F(ImageEncode, FileEditsLeaveOtherDataAlone) {
  // Not EXIF, or cut short: nothing to edit and nothing broken.
  for (std::string junk : {std::string("Exif\0\0MM\0*", 10), std::string("II*\0\x08\0\0\0\x05\0", 10), std::string()}) {
    std::string copy = junk;
    EXPECT_FALSE(remove_exif_orientation(copy));
    EXPECT_EQ(copy, junk);
  }
  std::string png = t::encode(t::solid(4, 4, {1, 2, 3}), ".png");
  std::string before = png;
  remove_orientation_in_file(png, Container::png);
  remove_exif_in_file(png, Container::webp);
  EXPECT_EQ(png, before);
}

// A hand-made directory with the orientation tag twice (found by fuzzing):
// once the first is gone, a viewer would turn the "upright" copy by the second.
TEST_F(ImageEncode, RemovesEveryOrientationTagOfADirectory) {
  const std::string entry_6("\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00", 12);
  const std::string entry_3("\x01\x12\x00\x03\x00\x00\x00\x01\x00\x03\x00\x00", 12);
  std::string tiff = std::string("MM\x00*\x00\x00\x00\x08\x00\x02", 10) + entry_6 + entry_3 + std::string(4, '\0');
  ASSERT_EQ(exif_orientation(tiff), 6);
  const std::size_t size = tiff.size();
  EXPECT_TRUE(remove_exif_orientation(tiff));
  EXPECT_EQ(tiff.size(), size);
  EXPECT_FALSE(exif_orientation(tiff));
  EXPECT_FALSE(exif_has_entries(tiff));
}

// Uploaded files reach these edits with whatever bytes they hold. Every cut
// and every damaged byte of real EXIF and of real files must be survived,
// and the edits never change a size they promise to keep (the sanitizer
// build also checks that nothing is read or written outside the data).
TEST_F(ImageEncode, EditsSurviveEveryCutAndDamagedByte) {
  const std::string exif = camera_exif(6);
  const std::string jpeg = t::jpeg_with_orientation(t::solid(8, 8, {1, 2, 3}), 6);
  std::string png_with_exif = encode_image(t::solid(8, 8, {1, 2, 3}), {.format = ImageFormat::png}, {.exif = exif});
  std::string webp_with_exif = encode_image(t::solid(8, 8, {1, 2, 3}), {.format = ImageFormat::webp}, {.exif = exif});

  auto damaged = [](const std::string& good, auto&& check) {
    for (std::size_t cut = 0; cut < good.size(); ++cut) check(good.substr(0, cut));
    for (std::size_t at = 0; at < good.size(); ++at)
      for (unsigned char value : {0x00, 0xFF, 0x7F}) {
        std::string bad = good;
        bad[at] = static_cast<char>(value);
        check(bad);
      }
  };
  damaged(exif, [](std::string bytes) {
    const std::size_t size = bytes.size();
    (void)exif_orientation(bytes);
    (void)exif_has_entries(bytes);
    if (remove_exif_orientation(bytes)) {
      EXPECT_EQ(bytes.size(), size);
    }
  });
  struct File {
    const std::string* bytes;
    Container container;
  };
  for (File f :
       {File{&jpeg, Container::jpeg}, File{&png_with_exif, Container::png}, File{&webp_with_exif, Container::webp}}) {
    damaged(*f.bytes, [&](std::string bytes) {
      const std::size_t size = bytes.size();
      remove_orientation_in_file(bytes, f.container);
      EXPECT_EQ(bytes.size(), size);
      remove_exif_in_file(bytes, f.container);
      EXPECT_LE(bytes.size(), size);
    });
  }
}

}  // namespace
}  // namespace lumidrel::imaging
