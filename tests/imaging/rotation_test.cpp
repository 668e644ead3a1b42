/*
 * Tests rotate_stored_images against a FileStore rooted at a temporary folder. Each call names
 * stored files by role ("original", optionally "result") with an angle, and gets back (role,
 * RotatedCopy) pairs for new files whose names start with "rotated_". The fixture reads each copy
 * back from disk and decodes it, so pixels can be compared with libvips' own autorot and rot. The
 * tests cover orientation handling, refusals that write nothing, all-or-nothing for two sources,
 * what each format keeps, colour conversion for JPEG, and refusal of animations and oversized
 * images.
 */
#include "imaging/rotation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "imaging/exif_edit.hpp"
#include "imaging/image_encode.hpp"
#include "imaging/image_fixtures.hpp"
#include "imaging/image_io.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::imaging {
namespace {

namespace fs = std::filesystem;
namespace core = lumidrel::core;
namespace storage = lumidrel::storage;
namespace t = lumidrel::imaging::fixtures;
using vips::VImage;
using json = nlohmann::json;

class Rotation : public fixtures::ImagingTest {
 protected:
  // store is built from dir.path(), which works only because dir is declared before store and
  // members are constructed in declaration order.
  Rotation() : store(dir.path()) {}

  // Binary mode writes the fixture bytes exactly as given.
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
  }
  // Lists every entry, hidden temporaries included, so a comparison with an earlier listing
  // catches anything left behind.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.insert(e.path().filename().string());
    return out;
  }
  VImage copy_of(const RotatedCopy& copy) {
    std::ifstream in(dir.path() / copy.filename, std::ios::binary);
    return t::decode(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // The message of the AppError that rotating throws.
  std::string refusal(const RotationSources& sources, const json& degrees) {
    // Returns the AppError message, or the sentinel "(rotated)" when nothing was thrown;
    // exceptions of other types pass through to the test.
    try {
      rotate_stored_images(store, sources, degrees);
    } catch (const core::AppError& e) {
      return e.what();
    }
    return "(rotated)";
  }

  lumidrel::testing::TempDir dir;
  storage::FileStore store;
};

// 40×30 blue with a red 4×4 block at the top-left: where the block ends up
// shows how the picture was turned.
VImage marked() { return t::solid(40, 30, {0, 0, 255}).insert(t::solid(4, 4, {255, 0, 0}), 0, 0); }
// The thresholds leave room for JPEG drift: red above 200, blue below 80.
bool is_red(const std::vector<double>& p) { return p[0] > 200 && p[2] < 80; }

// A red and a green block along the top edge: together they tell every turn
// and flip apart.
VImage two_marks() { return marked().insert(t::solid(4, 4, {0, 255, 0}), 8, 0); }

// Both images are cast to signed int before subtracting, so negative differences keep their size
// instead of clipping at zero; the result is the largest absolute difference over all pixels and
// bands.
double max_difference(const VImage& a, const VImage& b) {
  return (a.cast(VIPS_FORMAT_INT) - b.cast(VIPS_FORMAT_INT)).abs().max();
}

// Runs 8 orientations × 3 angles = 24 cases; each expected image is the autorotated source turned
// clockwise by the same angle.
TEST_F(Rotation, PutsEveryOrientationUprightThenTurnsClockwise) {
  const std::pair<int, VipsAngle> turns[] = {{90, VIPS_ANGLE_D90}, {180, VIPS_ANGLE_D180}, {270, VIPS_ANGLE_D270}};
  for (int orientation = 1; orientation <= 8; ++orientation) {
    std::string jpeg = t::jpeg_with_orientation(two_marks(), orientation);
    // What a viewer shows, by libvips' own reading of the orientation.
    VImage upright = t::decode(jpeg).autorot();
    for (auto [degrees, angle] : turns) {
      SCOPED_TRACE("orientation " + std::to_string(orientation) + ", " + std::to_string(degrees) + " degrees");
      put("photo.JPG", jpeg);
      // The plain int angle becomes a JSON integer, the only form the refusal test accepts.
      auto copies = rotate_stored_images(store, {{"original", "photo.JPG"}}, degrees);
      ASSERT_EQ(copies.size(), 1u);
      const RotatedCopy& copy = copies[0].second;
      VImage out = copy_of(copy);
      VImage expected = upright.rot(angle);
      ASSERT_EQ(out.width(), expected.width());
      ASSERT_EQ(out.height(), expected.height());
      EXPECT_EQ(copy.width, out.width());
      EXPECT_EQ(copy.height, out.height());
      // Re-encoding moves values by a few levels; a misplaced block by 255.
      EXPECT_LT(max_difference(out, expected), 100);
      EXPECT_EQ(out.get_typeof("exif-ifd0-Orientation"), 0u) << "the copy is upright: no orientation tag";
      EXPECT_EQ(copy.filename.substr(0, 8), "rotated_");
      // 8 characters of "rotated_", 32 more, then ".jpg": 44 in all, so the extension starts at
      // index 40.
      EXPECT_EQ(copy.filename.size(), 8u + 32u + 4u);
      EXPECT_EQ(copy.filename.substr(40), ".jpg");
      EXPECT_EQ(copy.url, "/uploads/" + copy.filename);
    }
  }
}

// With orientation 6 the camera picture is shown after a 90° turn; 90° more is 180° from the
// stored pixels. The 8×8 block therefore moves from the top-left to x 3992–3999, y 2992–2999,
// which contains (3996, 2996).
TEST_F(Rotation, CameraPhotoShownTurnedComesOutTheSameSizeAndUpsideDownFromItsPixels) {
  // Stored 4000×3000, to be shown turned 90° clockwise; turned 90° more it
  // is the stored picture upside down, at the stored size.
  VImage stored = t::solid(4000, 3000, {0, 0, 255}).insert(t::solid(8, 8, {255, 0, 0}), 0, 0);
  put("camera.jpg", t::jpeg_with_orientation(stored, 6));
  auto copies = rotate_stored_images(store, {{"original", "camera.jpg"}}, 90);
  VImage out = copy_of(copies[0].second);
  EXPECT_EQ(out.width(), 4000);
  EXPECT_EQ(out.height(), 3000);
  EXPECT_TRUE(is_red(out.getpoint(3996, 2996)));
  EXPECT_EQ(out.get_typeof("exif-ifd0-Orientation"), 0u);
  // The copy is expected to use full-resolution chroma, 4:4:4.
  EXPECT_STREQ(out.get_string("jpeg-chroma-subsample"), "4:4:4");
}

// Every case fails validation with its message before any file is read or written; a 45° angle, a
// text "90", a whole-valued float and a boolean are all refused as angles.
TEST_F(Rotation, RefusesBadRequestsBeforeReadingAnything) {
  put("a.png", t::encode(marked(), ".png"));
  put("a.gif", t::encode(marked(), ".gif"));
  struct Case {
    const char* name;
    RotationSources sources;
    json degrees;
    const char* message;
  } cases[] = {
      {"text angle", {{"original", "a.png"}}, "90", "旋转角度无效"},
      {"45", {{"original", "a.png"}}, 45, "旋转角度无效"},
      {"fraction", {{"original", "a.png"}}, 90.0, "旋转角度无效"},
      {"boolean", {{"original", "a.png"}}, true, "旋转角度无效"},
      {"missing angle", {{"original", "a.png"}}, json(), "旋转角度无效"},
      {"no original", {{"result", "a.png"}}, 90, "缺少原图"},
      {"nothing", {}, 90, "缺少原图"},
      {"other role", {{"original", "a.png"}, {"mask", "a.png"}}, 90, "图片角色无效"},
      {"format", {{"original", "a.gif"}}, 90, "图片格式不支持旋转"},
      {"empty name", {{"original", ""}}, 90, "文件名不能为空"},
      {"climbing out", {{"original", "../a.png"}}, 90, "文件名不能包含绝对路径或上级目录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.sources, c.degrees), c.message);
  }
  // A well-formed request for a file that does not exist fails with StoredFileNotFound rather than
  // an AppError message.
  EXPECT_THROW(rotate_stored_images(store, {{"original", "gone.png"}}, 90), storage::StoredFileNotFound);
  // Only the two sources remain: no copy or temporary was left by any refusal.
  EXPECT_EQ(files(), (std::set<std::string>{"a.png", "a.gif"}));
}

TEST_F(Rotation, BothCopiesOrNeither) {
  put("original.png", t::encode(marked(), ".png"));
  const std::string ramp = t::encode(t::column_ramp(600, 400), ".png");
  // Half of a valid PNG gives a truncated file that fails to decode.
  put("broken.png", ramp.substr(0, ramp.size() / 2));
  const std::set<std::string> before = files();
  EXPECT_THROW(rotate_stored_images(store, {{"original", "original.png"}, {"result", "missing.png"}}, 90),
               storage::StoredFileNotFound);
  EXPECT_EQ(files(), before);
  // The result fails only once the original's copy is written.
  EXPECT_THROW(rotate_stored_images(store, {{"original", "original.png"}, {"result", "broken.png"}}, 90),
               ImageDecodeError);
  EXPECT_EQ(files(), before);

  // One file may serve both roles; each role still gets its own copy under its own name, in
  // request order.
  auto copies = rotate_stored_images(store, {{"original", "original.png"}, {"result", "original.png"}}, 270);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].first, "original");
  EXPECT_EQ(copies[1].first, "result");
  EXPECT_NE(copies[0].second.filename, copies[1].second.filename);
  // The two sources plus exactly two copies.
  EXPECT_EQ(files().size(), before.size() + 2) << "two copies, no temporary files";
}

TEST_F(Rotation, KeepsWhatEachFormatCanCarry) {
  VImage profiled = marked().icc_transform("srgb", VImage::option()->set("input_profile", "srgb"));
  put("profiled.png", t::encode(profiled, ".png"));
  // libvips resolution is in pixels per millimetre, so 200 / 25.4 is 200 dpi.
  put("dpi.bmp", encode_image(marked().copy(VImage::option()->set("xres", 200 / 25.4)->set("yres", 200 / 25.4)),
                              {.format = ImageFormat::bmp}));
  put("dpi.tif", t::encode(profiled.copy(VImage::option()->set("xres", 200 / 25.4)->set("yres", 200 / 25.4)), ".tif"));

  VImage png = copy_of(rotate_stored_images(store, {{"original", "profiled.png"}}, 90)[0].second);
  EXPECT_NE(png.get_typeof(VIPS_META_ICC_NAME), 0u);
  // After a 90° clockwise turn of the 40×30 image, the 4×4 block at x 0–3, y 0–3 lands at x 26–29,
  // y 0–3 of the 30-wide copy.
  EXPECT_TRUE(is_red(png.getpoint(28, 1)));

  auto bmp_copy = rotate_stored_images(store, {{"original", "dpi.bmp"}}, 180)[0].second;
  std::ifstream in(dir.path() / bmp_copy.filename, std::ios::binary);
  const std::string bmp(std::istreambuf_iterator<char>(in), {});
  ASSERT_EQ(bmp.substr(0, 2), "BM");
  // In a BMP header, bytes 38–39 are the low 16 bits, little-endian, of the horizontal resolution
  // in pixels per metre: 200 dpi ÷ 0.0254 m ≈ 7874.
  EXPECT_EQ(static_cast<unsigned char>(bmp[38]) | static_cast<unsigned char>(bmp[39]) << 8, 7874);  // 200 dpi

  VImage tif = copy_of(rotate_stored_images(store, {{"original", "dpi.tif"}}, 90)[0].second);
  // xres is read back in pixels per millimetre; multiplying by 25.4 gives dpi, within half a dot.
  EXPECT_NEAR(tif.xres() * 25.4, 200, 0.5);
  EXPECT_NE(tif.get_typeof(VIPS_META_ICC_NAME), 0u);
}

TEST_F(Rotation, BringsOtherPixelsToRgbForJpeg) {
  // Transparent pixels stored under a ".jpg" name: on white, not refused.
  put("rgba.jpg",
      t::encode(t::solid(20, 10, {255, 0, 0, 0}).insert(t::solid(10, 10, {0, 255, 0, 255}), 10, 0), ".png"));
  VImage flat = copy_of(rotate_stored_images(store, {{"original", "rgba.jpg"}}, 180)[0].second);
  EXPECT_EQ(flat.bands(), 3);
  EXPECT_GT(flat.getpoint(15, 5)[0], 240) << "transparent became white";
  EXPECT_LT(flat.getpoint(5, 5)[0], 30) << "green stays green";

  // CMYK becomes RGB; its CMYK profile no longer applies and is dropped.
  VImage cmyk = t::solid(16, 16, {200, 40, 40}).icc_transform("cmyk", VImage::option()->set("input_profile", "srgb"));
  ASSERT_EQ(cmyk.interpretation(), VIPS_INTERPRETATION_CMYK);
  put("cmyk.jpg", t::encode(cmyk, ".jpg"));
  VImage rgb = copy_of(rotate_stored_images(store, {{"original", "cmyk.jpg"}}, 90)[0].second);
  EXPECT_EQ(rgb.bands(), 3);
  EXPECT_EQ(rgb.get_typeof(VIPS_META_ICC_NAME), 0u);
  // The red channel stays high, so the colour survives the CMYK-to-RGB conversion.
  EXPECT_GT(rgb.getpoint(8, 8)[0], 150);
}

TEST_F(Rotation, RefusesAnimationsAndHugeImages) {
  // Two different frames (an encoder merges equal ones).
  VImage frames = t::solid(12, 24, {10, 20, 30}).insert(t::solid(12, 12, {200, 20, 30}), 0, 12).copy();
  frames.set(VIPS_META_PAGE_HEIGHT, 12);
  frames.set(VIPS_META_N_PAGES, 2);
  put("moving.webp", t::encode(frames, ".webp"));
  put("pages.tif", t::encode(frames, ".tif"));
  put("huge.png", t::png_declaring(8001, 8000));  // 64 008 000 pixels
  // An animated PNG decodes as its first frame; by content, whatever its name.
  const std::string apng = t::png_frames(12, 8, {{200, 20, 30}, {10, 20, 200}});
  put("moving.png", apng);
  put("moving.jpg", apng);
  put("still.png", t::png_frames(12, 8, {{200, 20, 30}}));
  // Multi-frame WebP, TIFF and animated PNG are all refused, including under a ".jpg" name, and an
  // animated result is refused even when the original is still.
  EXPECT_EQ(refusal({{"original", "moving.webp"}}, 90), "暂不支持多帧图片旋转");
  EXPECT_EQ(refusal({{"original", "pages.tif"}}, 90), "暂不支持多帧图片旋转");
  EXPECT_EQ(refusal({{"original", "moving.png"}}, 90), "暂不支持多帧图片旋转");
  EXPECT_EQ(refusal({{"original", "moving.jpg"}}, 180), "暂不支持多帧图片旋转");
  EXPECT_EQ(refusal({{"original", "still.png"}, {"result", "moving.png"}}, 90), "暂不支持多帧图片旋转");
  EXPECT_EQ(refusal({{"original", "huge.png"}}, 90), "图片尺寸过大，无法旋转");
  // The six sources only: no refusal wrote a copy.
  EXPECT_EQ(files().size(), 6u);

  // The same PNG without its animation chunks is turned as usual.
  auto copies = rotate_stored_images(store, {{"original", "still.png"}}, 90);
  VImage still = copy_of(copies[0].second);
  // The 12×8 still turned 90° is 8×12; PNG is lossless, so the pixel check is exact.
  EXPECT_EQ(still.width(), 8);
  EXPECT_EQ(still.height(), 12);
  EXPECT_EQ(still.getpoint(3, 3), (std::vector<double>{200, 20, 30}));
}

}  // namespace
}  // namespace lumidrel::imaging
