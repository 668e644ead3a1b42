/*
 * Tests the layer that reads, flattens, resizes and re-encodes images. It covers opening bytes and
 * files with pixel limits checked from the header, optional turning by EXIF orientation, putting
 * transparency onto white, exact-size Lanczos and nearest resizing, PNG encoding that drops source
 * metadata, and telling animated PNGs from still ones. Each test builds small images in memory
 * with the fixtures helpers, encodes them and passes them back through the functions under test.
 * Two tests run Python with Pillow as a second, independent reader and resampler, and they fail
 * outright when Pillow is absent.
 */
#include "imaging/image_io.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "imaging/image_encode.hpp"
#include "imaging/image_fixtures.hpp"
#include "imaging/resample.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::imaging {
namespace {

using fixtures::ImagingTest;
using vips::VImage;
namespace t = lumidrel::imaging::fixtures;

// The largest difference between two images of the same size, over all bands.
double max_difference(const VImage& a, const VImage& b) {
  // Both images are cast to signed int before subtracting, so a negative difference cannot wrap as
  // it would in unsigned char: 10 against 13 gives 3, not 253.
  return (a.cast(VIPS_FORMAT_INT) - b.cast(VIPS_FORMAT_INT)).abs().max();
}

// A 40×30 blue image with a red 4×4 block in its top-left corner, so a turn
// shows in where the block ends up.
VImage marked_image() {
  // The red block covers columns and rows 0 to 3, so each turn moves it into a different corner of
  // the result.
  VImage blue = t::solid(40, 30, {0, 0, 255});
  return blue.insert(t::solid(4, 4, {255, 0, 0}), 0, 0);
}

// The thresholds are loose because JPEG encoding shifts colours at the block's hard edges away
// from exact 255 and 0.
bool is_red(const std::vector<double>& p) { return p[0] > 200 && p[2] < 60; }

using ImageIo = ImagingTest;

// Every case must throw ImageDecodeError of kind InvalidValue. A fixed message is required only
// where a case sets one; the others keep whatever text the decoder gives.
TEST_F(ImageIo, RefusesBytesThatAreNoImageWeRead) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // nullptr: the decoder's own text
  } cases[] = {
      {"empty", "", nullptr},
      {"text", "hello, not an image", nullptr},
      {"svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"></svg>)", "不支持的图片格式"},
      {"ppm through ImageMagick", "P6\n2 2\n255\n" + std::string(12, 'a'), "不支持的图片格式"},
      {"pdf", "%PDF-1.4\n%%EOF\n", "不支持的图片格式"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      open_image(c.bytes);
      // ADD_FAILURE does not stop the test, so the loop goes on to the remaining cases even when
      // one of them opens.
      ADD_FAILURE() << "opened";
    } catch (const ImageDecodeError& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::InvalidValue);
      // Even a message taken from the decoder must not be empty.
      EXPECT_NE(std::string(e.what()), "");
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
}

TEST_F(ImageIo, ReadsTheFormatsTheProgramAccepts) {
  VImage source = t::solid(24, 16, {10, 200, 30});
  for (const char* suffix : {".png", ".jpg", ".webp", ".tif", ".gif", ".bmp"}) {
    SCOPED_TRACE(suffix);
    std::string bytes = t::encode(source, suffix);
    VImage image = open_image(bytes);
    EXPECT_EQ(image.width(), 24);
    EXPECT_EQ(image.height(), 16);
    // Flattening first yields three bands whatever the decoder returned, for example a GIF palette
    // or alpha. The tolerance of 8 allows for the shift that lossy JPEG encoding gives the green
    // level.
    auto p = flatten_on_white(image).getpoint(5, 5);
    EXPECT_NEAR(p[1], 200, 8);
  }
}

TEST_F(ImageIo, PixelLimitIsCheckedFromTheHeaderBeforeDecoding) {
  // 100000 × 100000 declared in a file of a few dozen bytes: refused by its
  // header alone (a decoding attempt would fail differently, or allocate).
  std::string bomb = t::png_declaring(100000, 100000);
  // The file is under 100 bytes yet declares 10^10 pixels, so the refusal can only come from the
  // dimensions in its header.
  ASSERT_LT(bomb.size(), 100u);
  EXPECT_THROW(open_image(bomb), ImageTooLargeError);

  std::string small = t::encode(t::solid(20, 20, {1, 2, 3}), ".png");
  // The image is 20 × 20, which is 400 pixels. A limit of 399 refuses it and 400 accepts it, so
  // the limit is inclusive.
  EXPECT_THROW(open_image(small, {.max_pixels = 399}), ImageTooLargeError);
  EXPECT_EQ(open_image(small, {.max_pixels = 400}).width(), 20);
}

TEST_F(ImageIo, FileNamesNeverCarryLoadOptions) {
  ::lumidrel::testing::TempDir dir;
  // libvips would open "decoy.png" here, reading the bracket as options.
  std::ofstream(dir.path() / "decoy.png", std::ios::binary) << t::encode(t::solid(40, 30, {1, 2, 3}), ".png");
  std::ofstream(dir.path() / "decoy.png[unlimited]", std::ios::binary) << t::encode(t::solid(8, 8, {1, 2, 3}), ".png");
  // The bracketed name must fail as a file of its own and must never give the 40-wide decoy, so
  // the text in brackets is never split off as load options.
  EXPECT_THROW(open_image_file(dir.path() / "decoy.png[unlimited]"), ImageDecodeError);
  EXPECT_EQ(open_image_file(dir.path() / "decoy.png").width(), 40);
}

TEST_F(ImageIo, TruncatedDataFailsInsteadOfInventingPixels) {
  VImage ramp = t::column_ramp(600, 400);
  for (const char* suffix : {".jpg", ".png"}) {
    SCOPED_TRACE(suffix);
    std::string bytes = t::encode(ramp, suffix);
    std::string truncated = bytes.substr(0, bytes.size() / 2);
    // Opening reads only the header, so the width is known even though the pixel data is cut in
    // half. The failure must surface later, when encode_png actually computes the pixels.
    VImage image = open_image(truncated);  // the header is intact
    EXPECT_EQ(image.width(), 600);
    EXPECT_THROW(encode_png(flatten_on_white(image)), ImageDecodeError);
  }
}

TEST_F(ImageIo, ExifOrientationTurnsThePixelsUpright) {
  struct Case {
    int orientation;
    int width, height;
    int red_x, red_y;  // where the top-left block shows
  } cases[] = {
      {1, 40, 30, 1, 1},
      {3, 40, 30, 38, 28},  // half turn
      {6, 30, 40, 28, 1},   // stored turned left: shown turned right
      {8, 30, 40, 1, 38},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    std::string jpeg = t::jpeg_with_orientation(marked_image(), c.orientation);
    // Random and sequential access must turn the pixels the same way.
    for (bool sequential : {false, true}) {
      VImage upright = open_image(jpeg, {.autorotate = true, .sequential = sequential});
      ASSERT_EQ(upright.width(), c.width);
      ASSERT_EQ(upright.height(), c.height);
      EXPECT_TRUE(is_red(upright.getpoint(c.red_x, c.red_y)));
    }
    // Without autorotate the stored 40-wide layout is returned.
    EXPECT_EQ(open_image(jpeg).width(), 40) << "unturned unless asked";
  }
}

TEST_F(ImageIo, FlatteningPutsTransparencyOnWhite) {
  struct Case {
    const char* name;
    VImage image;
    std::vector<double> expected;
  } cases[] = {
      {"transparent black", t::solid(4, 4, {0, 0, 0, 0}), {255, 255, 255}},
      {"half transparent black", t::solid(4, 4, {0, 0, 0, 128}), {127, 127, 127}},
      {"opaque red", t::solid(4, 4, {255, 0, 0, 255}), {255, 0, 0}},
      {"transparent grey", t::column_ramp(4, 4).bandjoin_const({0}), {255, 255, 255}},
      {"opaque grey", t::column_ramp(4, 4).bandjoin_const({255}), {2, 2, 2}},
      {"grey", t::column_ramp(4, 4), {2, 2, 2}},
      {"16-bit RGB",
       (t::solid(4, 4, {255, 0, 0}).cast(VIPS_FORMAT_USHORT) * 257)
           .cast(VIPS_FORMAT_USHORT)
           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16)),
       {255, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string png = t::encode(c.image, ".png");
    VImage flat = flatten_on_white(open_image(png));
    // Whatever bands and format go in, the result must be three-band unsigned char.
    ASSERT_EQ(flat.bands(), 3);
    ASSERT_EQ(flat.format(), VIPS_FORMAT_UCHAR);
    auto p = flat.getpoint(2, 2);
    for (int b = 0; b < 3; ++b) EXPECT_NEAR(p[b], c.expected[b], 1.0) << "band " << b;
  }
}

TEST_F(ImageIo, LanczosResizeGivesExactlyTheSizeAndKeepsFlatColour) {
  struct Case {
    int src_w, src_h, dst_w, dst_h;
  } cases[] = {
      {300, 200, 217, 143}, {6000, 40, 2160, 14}, {195, 422, 1183, 2560}, {100, 100, 250, 40},
      {7, 5, 1, 1},         {1, 1, 16, 9},        {3, 2, 3, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.src_w) + "x" + std::to_string(c.src_h) + " -> " + std::to_string(c.dst_w) + "x" +
                 std::to_string(c.dst_h));
    VImage flat = t::solid(c.src_w, c.src_h, {10, 200, 30});
    // copy_memory computes the whole result once, before the pixels are compared.
    VImage out = resize_lanczos3(flat, c.dst_w, c.dst_h).copy_memory();
    ASSERT_EQ(out.width(), c.dst_w);
    ASSERT_EQ(out.height(), c.dst_h);
    EXPECT_EQ(max_difference(out, t::solid(c.dst_w, c.dst_h, {10, 200, 30})), 0);
  }
}

TEST_F(ImageIo, LanczosResizeKeepsColourOutOfTransparentAreas) {
  // Opaque green beside fully transparent red: the red must not bleed in.
  VImage image = t::solid(20, 10, {0, 255, 0, 255}).insert(t::solid(10, 10, {255, 0, 0, 0}), 10, 0);
  for (auto [w, h] : {std::pair{7, 3}, std::pair{50, 25}}) {
    VImage out = resize_lanczos3(image, w, h);
    ASSERT_EQ(out.bands(), 4);
    for (int x = 0; x < w; ++x) {
      auto p = out.getpoint(x, h / 2);
      // Only pixels that are visibly opaque are checked. Red at 2 or less there means transparent
      // colour carried no weight in the blend.
      if (p[3] > 8) {
        EXPECT_LE(p[0], 2) << "x " << x << " of " << w;
      }
    }
  }
}

TEST_F(ImageIo, NearestResizeTakesThePixelUnderEachCentre) {
  struct Case {
    int src, dst;
  } cases[] = {{10, 25}, {25, 10}, {195, 1183}, {256, 100}, {3, 1}, {1, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.src) + " -> " + std::to_string(c.dst));
    VImage out = resize_nearest(t::column_ramp(c.src, 3), c.dst, 4).copy_memory();
    ASSERT_EQ(out.width(), c.dst);
    ASSERT_EQ(out.height(), 4);
    for (int x = 0; x < c.dst; ++x) {
      // Each output column takes the source column under its centre. For 25 → 10 at x = 3,
      // floor(3.5 × 25 / 10) = 8. The column ramp stores x modulo 256.
      int expected = static_cast<int>(std::floor((x + 0.5) * c.src / c.dst)) % 256;
      // Row 3 exists only because the height is enlarged from 3 to 4, so the check also covers
      // vertical picking.
      ASSERT_EQ(out.getpoint(x, 3)[0], expected) << "x " << x;
    }
  }
}

TEST_F(ImageIo, LanczosThenNearestKeepsExactlyThePixelsOfBothStepsInFull) {
  // A busy source: ramps with wrap-around jumps, so every pixel differs.
  VImage xy = VImage::xyz(40, 30);
  VImage grey = (xy.extract_band(0) * 7 + xy.extract_band(1) * 13) % 256;
  VImage colour = VImage::bandjoin({grey, (xy.extract_band(0) * 5) % 256, (xy.extract_band(1) * 9) % 256})
                      .cast(VIPS_FORMAT_UCHAR)
                      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  VImage single = grey.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  struct Case {
    const char* name;
    VImage source;
    // The source is first resized with Lanczos to w × h, and then picked with nearest to out_w ×
    // out_h.
    int w, h, out_w, out_h;
  } cases[] = {
      {"enlarged both ways", single, 97, 61, 20, 13},
      {"width kept", colour, 40, 90, 17, 9},
      {"height kept, picked up and down", colour, 130, 30, 61, 45},
      {"reduced across the rows: both steps in full", colour, 25, 70, 11, 9},
      {"with alpha: both steps in full", t::solid(40, 30, {10, 200, 30, 128}), 90, 70, 13, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VImage full = resize_lanczos3(c.source, c.w, c.h).copy_memory();
    VImage picked = resize_lanczos3_then_nearest(c.source, c.w, c.h, c.out_w, c.out_h).copy_memory();
    ASSERT_EQ(picked.width(), c.out_w);
    ASSERT_EQ(picked.height(), c.out_h);
    ASSERT_EQ(picked.bands(), full.bands());
    const int bands = full.bands();
    // One size variable is used for both buffers. Each buffer is freed with g_free when its
    // unique_ptr goes out of scope.
    std::size_t size = 0;
    std::unique_ptr<void, decltype(&g_free)> full_px(full.write_to_memory(&size), &g_free);
    std::unique_ptr<void, decltype(&g_free)> picked_px(picked.write_to_memory(&size), &g_free);
    const auto* f = static_cast<const unsigned char*>(full_px.get());
    const auto* p = static_cast<const unsigned char*>(picked_px.get());
    for (int y = 0; y < c.out_h; ++y)
      for (int x = 0; x < c.out_w; ++x) {
        // This is the same centre mapping as nearest resizing, applied to the full Lanczos result.
        // For "width kept" at x = 0, floor(0.5 × 40 / 17) = 1.
        const int fx = static_cast<int>(std::floor((x + 0.5) * c.w / c.out_w));
        const int fy = static_cast<int>(std::floor((y + 0.5) * c.h / c.out_h));
        for (int b = 0; b < bands; ++b)
          ASSERT_EQ(p[(y * c.out_w + x) * bands + b], f[(fy * c.w + fx) * bands + b]) << x << "," << y;
      }
  }
}

TEST_F(ImageIo, PngEncodingDropsSourceMetadataUnlessTheProfileIsKept) {
  VImage profiled = t::solid(8, 8, {10, 20, 30}).icc_transform("srgb", VImage::option()->set("input_profile", "srgb"));
  // Orientation 6 adds an EXIF block, and the icc_transform gave the image an ICC profile, so the
  // opened image carries both kinds of metadata.
  std::string jpeg = t::jpeg_with_orientation(profiled, 6);
  VImage opened = open_image(jpeg);
  ASSERT_NE(opened.get_typeof(VIPS_META_EXIF_NAME), 0u);
  ASSERT_NE(opened.get_typeof(VIPS_META_ICC_NAME), 0u);

  VImage stripped = t::decode(encode_png(opened));
  EXPECT_EQ(stripped.get_typeof(VIPS_META_EXIF_NAME), 0u);
  EXPECT_EQ(stripped.get_typeof(VIPS_META_ICC_NAME), 0u);

  // Keeping the ICC profile must still drop the EXIF.
  VImage kept = t::decode(encode_png(opened, {.keep = KeepMetadata::icc_profile}));
  EXPECT_EQ(kept.get_typeof(VIPS_META_EXIF_NAME), 0u);
  EXPECT_NE(kept.get_typeof(VIPS_META_ICC_NAME), 0u);
}

// Cross-check with an independent resampler: Pillow's Lanczos, run by
// libvips reads an animated PNG as its first frame and one page: only the
// chunks ahead of the pixels tell it from a still one.
TEST_F(ImageIo, TellsAnimatedPngsByTheChunksAheadOfThePixels) {
  ::lumidrel::testing::TempDir dir;
  const std::string moving = t::png_frames(6, 4, {{200, 0, 0}, {0, 200, 0}});
  const std::string still = t::png_frames(6, 4, {{200, 0, 0}});
  // find locates the chunk type, and the 4-byte length field sits just before it.
  const std::size_t actl_at = moving.find("acTL") - 4;  // after the signature, IHDR and a tEXt
  const std::size_t text_at = moving.find("tEXt") - 4;
  ASSERT_LT(text_at, actl_at);
  auto with_text_length = [&](std::uint32_t length) {
    std::string bytes = moving;
    // The new length is written big-endian, byte i being length >> (24 − 8i).
    for (std::size_t i = 0; i < 4; ++i) bytes[text_at + i] = static_cast<char>(length >> (24 - 8 * i));
    return bytes;
  };
  std::string late = still;  // the control chunk after the pixels means nothing
  // The 20 bytes copied are the whole acTL chunk: 4 for the length, 4 for the type, 8 of data and
  // 4 for the CRC. They are inserted ahead of the final 12 bytes, which are the empty IEND chunk.
  late.insert(late.size() - 12, moving.substr(actl_at, 20));

  auto write = [&](const std::string& bytes) {
    const auto path = dir.path() / "image.png";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool animated;
  } cases[] = {
      {"animated", moving, true},
      {"still", still, false},
      {"acTL after the pixels", late, false},
      {"chunk length beyond the format's limit", with_text_length(0xFFFFFFFFu), false},
      {"chunk length past the end", with_text_length(0x00FFFFFFu), false},
      {"jpeg", t::encode(t::solid(6, 4, {1, 2, 3}), ".jpg"), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(png_file_is_animated(write(c.bytes)), c.animated);
  }
  EXPECT_FALSE(png_file_is_animated(dir.path() / "missing.png"));
  // Cut anywhere: animated once the control chunk's header is in the file.
  for (std::size_t cut = 0; cut <= moving.size(); ++cut) {
    SCOPED_TRACE(cut);
    // actl_at + 8 covers the acTL chunk's length and type fields. A cut at that point or later
    // must report animated, and any shorter cut must report still.
    EXPECT_EQ(png_file_is_animated(write(moving.substr(0, cut))), cut >= actl_at + 8);
  }

  // Another reader sees the fixtures as two frames and one.
  // Set-up installs Pillow: without it the cross-check fails rather than passing unseen.
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null"), 0)
      << "no Pillow under /usr/bin/python3 (scripts/deps.sh installs python3-pil)";
  std::ofstream(dir.path() / "moving.png", std::ios::binary) << moving;
  std::ofstream(dir.path() / "still.png", std::ios::binary) << still;
  const std::string cmd =
      "/usr/bin/python3 -c \"import sys; from PIL import Image; "
      "a = Image.open('" +
      (dir.path() / "moving.png").string() +
      "'); a.seek(1); "
      "sys.exit(0 if a.n_frames == 2 and a.convert('RGB').getpixel((0, 0)) == (0, 200, 0) and "
      "Image.open('" +
      (dir.path() / "still.png").string() + "').n_frames == 1 else 1)\"";
  // Pillow must see two frames, with the second frame's top-left pixel green, and one frame in the
  // still file.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Debian's Python. Reduction runs through libvips, enlargement through our
// own code; away from the borders (where edge handling differs) both must
// agree with it to within rounding, where a cubic filter or a half-pixel
// shift is off by 10 and more. Values stay within 40..215 so that no filter
// overshoot is clipped between the two passes, which libraries do differently.
TEST_F(ImageIo, LanczosAgreesWithPillow) {
  // Set-up installs Pillow: without it the cross-check fails rather than passing unseen.
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null"), 0)
      << "no Pillow under /usr/bin/python3 (scripts/deps.sh installs python3-pil)";
  ::lumidrel::testing::TempDir dir;
  // A busy picture: ramps with wrap-around jumps and hard-edged blocks.
  VImage xy = VImage::xyz(160, 120);
  // x × 3 modulo 176, plus 40, stays within 40 to 215, as the comment above requires.
  VImage r = xy.extract_band(0) * 3 % 176 + 40;
  VImage g = xy.extract_band(1) * 5 % 176 + 40;
  // These are 16-pixel blocks in a checkerboard, each either 40 or 215.
  VImage b = (((xy.extract_band(0) >> 4) + (xy.extract_band(1) >> 4)) % 2) * 175 + 40;
  VImage source = VImage::bandjoin({r, g, b})
                      .cast(VIPS_FORMAT_UCHAR)
                      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  auto input = dir.path() / "in.png";
  source.write_to_file(input.c_str());
  struct Case {
    int w, h;
  } cases[] = {{57, 43}, {400, 300}, {161, 61}, {37, 119}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto expected_path = dir.path() / "pillow.png";
    std::string cmd = "/usr/bin/python3 -c \"from PIL import Image; Image.open('" + input.string() + "').resize((" +
                      std::to_string(c.w) + "," + std::to_string(c.h) + "), Image.LANCZOS).save('" +
                      expected_path.string() + "')\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    VImage ours = resize_lanczos3(source, c.w, c.h).copy_memory();
    VImage pillow = VImage::new_from_file(expected_path.c_str()).copy_memory();
    // Three pixels are cropped from every edge, where the two resamplers handle borders
    // differently.
    const int border = 3;
    VImage diff = (ours.cast(VIPS_FORMAT_INT) - pillow.cast(VIPS_FORMAT_INT))
                      .abs()
                      .crop(border, border, c.w - 2 * border, c.h - 2 * border);
    // Inside the border, no pixel may be more than 2 levels off, and the average difference must
    // stay below 0.2.
    EXPECT_LE(diff.max(), 2.0);
    EXPECT_LT(diff.avg(), 0.2);
  }
}

}  // namespace
}  // namespace lumidrel::imaging
