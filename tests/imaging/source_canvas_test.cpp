/*
 * Tests prepare_source_image, reflow_mask_to_canvas and crop_to_box, which together place a source
 * on a generation canvas and cut results back to it. With its fourth argument true, prepare
 * decodes the upright source, scales it into a content box on a canvas picked from the ratio and
 * tier, fills the margins white, and returns a four-band mask that is opaque over the content and
 * transparent in the margins, plus the pixel content box and its fractional crop box. Without it,
 * the bytes pass through undecoded with only the canvas size. Reflow maps a user mask drawn at
 * source size into the same content box, and crop_to_box cuts any image, at any scale, back to the
 * fractional box; the last test runs all three in sequence.
 */
#include "imaging/source_canvas.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "imaging/image_fixtures.hpp"
#include "imaging/image_io.hpp"
#include "imaging/resample.hpp"

namespace lumidrel::imaging {
namespace {

using fixtures::ImagingTest;
using vips::VImage;
namespace t = lumidrel::imaging::fixtures;

// A colour far from white, so content pixels and margin pixels cannot be confused.
const std::vector<double> SOURCE_COLOUR = {200, 40, 90};
const std::vector<double> WHITE = {255, 255, 255};

// The band count must match first; ASSERT_EQ returns only from this helper. The default tolerance
// of 0 makes the check exact.
void expect_colour(const VImage& image, int x, int y, const std::vector<double>& expected, double tolerance = 0) {
  auto p = image.getpoint(x, y);
  ASSERT_EQ(p.size(), expected.size()) << "at " << x << "," << y;
  for (std::size_t b = 0; b < p.size(); ++b)
    EXPECT_NEAR(p[b], expected[b], tolerance) << "band " << b << " at " << x << "," << y;
}

// A picture with detail everywhere, so a misplaced crop shows.
VImage busy_picture(int width, int height) {
  // xyz gives a two-band image of x and y coordinates; each band is scaled modulo 256, so
  // neighbouring pixels differ and any shifted crop changes values.
  VImage xy = VImage::xyz(width, height);
  VImage r = xy.extract_band(0) * 7 % 256;
  VImage g = xy.extract_band(1) * 3 % 256;
  VImage b = (xy.extract_band(0) + xy.extract_band(1)) % 256;
  return VImage::bandjoin({r, g, b})
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

using SourceCanvas = ImagingTest;

// Worked case: 1000×1300 on 1536×2048 is scaled by 1536/1000 = 1.536, giving a height of 1996.8 →
// 1997; the 51 spare rows split 25 above and 26 below, so the box is 25–2022. For 1200×1000 at 4k,
// 2576/1000 gives 3091 columns and the 125 spare ones split 62 and 63.
TEST_F(SourceCanvas, CanvasChoiceAndContentPlacement) {
  struct Case {
    const char* name;
    int src_w, src_h;
    const char* ratio;
    const char* tier;
    const char* size;
    ContentBox box;
  } cases[] = {
      {"tight table ratio", 3000, 2000, "3:2", "2k", "2160x1440", {0, 0, 2160, 1440}},
      {"unrelated ratio pads, odd margin at the bottom", 1000, 1300, "1:1", "2k", "1536x2048", {0, 25, 1536, 2022}},
      {"grid alignment loosens the tight canvas", 2048, 1365, "2048:1365", "2k", "2160x1440", {0, 0, 2160, 1440}},
      {"tight canvas with fewer content pixels", 3440, 1440, "43:18", "2k", "2464x1056", {0, 12, 2464, 1043}},
      {"closest-size canvas", 195, 422, "195:422", "2k", "1184x2560", {0, 0, 1183, 2560}},
      {"padded beats tight at 4k, odd margin on the right", 1200, 1000, "6:5", "4k", "3216x2576", {62, 0, 3153, 2576}},
      {"exactly 3:1 is accepted", 3000, 1000, "3:1", "1k", "1440x480", {0, 0, 1440, 480}},
      {"exactly 1:3 is accepted", 1000, 3000, "16:9", "2k", "848x2544", {0, 0, 848, 2544}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string source = t::encode(t::solid(c.src_w, c.src_h, SOURCE_COLOUR), ".png");
    PreparedSourceImage prepared = prepare_source_image(source, c.ratio, c.tier, true);
    EXPECT_EQ(prepared.size, c.size);
    ASSERT_TRUE(prepared.content_box.has_value());
    EXPECT_EQ(*prepared.content_box, c.box);

    PixelSize canvas = *parse_size_text(c.size);
    ASSERT_TRUE(prepared.crop_box.has_value());
    // Each crop edge is the box edge divided by the canvas side, e.g. 25 / 2048 for the top in the
    // padded case.
    const CropBox expected_crop = {
        static_cast<double>(c.box.left) / canvas.width, static_cast<double>(c.box.top) / canvas.height,
        static_cast<double>(c.box.right) / canvas.width, static_cast<double>(c.box.bottom) / canvas.height};
    // Exact double equality: the crop box has to come from these same divisions.
    EXPECT_EQ(*prepared.crop_box, expected_crop);

    VImage image = t::decode(prepared.image_bytes);
    ASSERT_EQ(image.width(), canvas.width);
    ASSERT_EQ(image.height(), canvas.height);
    EXPECT_EQ(image.bands(), 3);
    ASSERT_TRUE(prepared.mask_bytes.has_value());
    VImage mask = t::decode(*prepared.mask_bytes);
    ASSERT_EQ(mask.width(), canvas.width);
    ASSERT_EQ(mask.height(), canvas.height);
    EXPECT_EQ(mask.bands(), 4);

    // The content's first and last rows and columns hold the source; the
    // pixels just outside are white margin. The mask keeps exactly the content.
    const int l = static_cast<int>(c.box.left), tp = static_cast<int>(c.box.top);
    const int r = static_cast<int>(c.box.right), b = static_cast<int>(c.box.bottom);
    // Midpoints of the box; the two loops check the first and last row and column inside it and
    // the pixel just outside each edge.
    const int mx = (l + r) / 2, my = (tp + b) / 2;
    for (auto [x, y] : {std::pair{mx, tp}, std::pair{mx, b - 1}, std::pair{l, my}, std::pair{r - 1, my}}) {
      expect_colour(image, x, y, SOURCE_COLOUR);
      expect_colour(mask, x, y, {255, 255, 255, 255});
    }
    for (auto [x, y] : {std::pair{mx, tp - 1}, std::pair{mx, b}, std::pair{l - 1, my}, std::pair{r, my}}) {
      // Where the box touches the canvas edge, the outside pixel does not exist and is skipped.
      if (x < 0 || y < 0 || x >= canvas.width || y >= canvas.height) continue;
      expect_colour(image, x, y, WHITE);
      expect_colour(mask, x, y, {255, 255, 255, 0});
    }
  }
}

TEST_F(SourceCanvas, SourcesBeyondThreeToOneAreRefused) {
  // 3000×999 and 301×100 are just over 3:1 in either orientation; exactly 3000×1000 was accepted
  // above.
  for (auto [w, h] : {std::pair{3000, 999}, std::pair{999, 3000}, std::pair{301, 100}}) {
    std::string source = t::encode(t::solid(w, h, SOURCE_COLOUR), ".png");
    try {
      prepare_source_image(source, "3:1", "1k", true);
      ADD_FAILURE() << w << "x" << h << " accepted";
    } catch (const core::InvalidValueError& e) {
      EXPECT_STREQ(e.what(), "原图比例的长边与短边不能超过 3:1");
      EXPECT_EQ(e.kind(), core::ErrorKind::InvalidValue);
    }
  }
}

// Orientation 6 is applied before placement, so the 40-pixel block, scaled by 768/300 = 2.56 to
// about 102 pixels, covers the checked point at the top right; the tolerance of 12 absorbs JPEG
// loss.
TEST_F(SourceCanvas, ExifRotatedPhotoIsPlacedUpright) {
  // Stored 400 × 300 with orientation 6: shown as a 300 × 400 portrait, so
  // 3:4 fits it exactly; the red corner block lands top-right.
  VImage stored = t::solid(400, 300, {0, 0, 255}).insert(t::solid(40, 40, {255, 0, 0}), 0, 0);
  std::string jpeg = t::jpeg_with_orientation(stored, 6);
  PreparedSourceImage prepared = prepare_source_image(jpeg, "3:4", "1k", true);
  EXPECT_EQ(prepared.size, "768x1024");
  EXPECT_EQ(*prepared.content_box, (ContentBox{0, 0, 768, 1024}));
  VImage canvas = t::decode(prepared.image_bytes);
  expect_colour(canvas, 760, 10, {255, 0, 0}, 12);
  expect_colour(canvas, 10, 10, {0, 0, 255}, 12);
}

TEST_F(SourceCanvas, TransparentAreasBecomeWhite) {
  VImage source = t::solid(300, 200, {0, 0, 255, 255}).insert(t::solid(150, 200, {255, 0, 0, 0}), 0, 0);
  PreparedSourceImage prepared = prepare_source_image(t::encode(source, ".png"), "3:2", "1k", true);
  VImage canvas = t::decode(prepared.image_bytes);
  ASSERT_EQ(canvas.bands(), 3);
  // The left half was transparent red and comes out white, not red.
  expect_colour(canvas, 100, 500, WHITE);
  expect_colour(canvas, 1400, 500, {0, 0, 255});
}

TEST_F(SourceCanvas, WithoutRatioKeepingBytesPassThroughUndecoded) {
  const std::string bytes = "these bytes are no image at all";
  // The fourth argument defaults to not keeping the ratio: nothing is decoded and the size comes
  // from the ratio and tier alone.
  PreparedSourceImage prepared = prepare_source_image(bytes, "16:9", "2k");
  EXPECT_EQ(prepared.image_bytes, bytes);
  EXPECT_EQ(prepared.size, "2560x1440");
  EXPECT_FALSE(prepared.mask_bytes.has_value());
  EXPECT_FALSE(prepared.crop_box.has_value());
  EXPECT_FALSE(prepared.content_box.has_value());
  EXPECT_EQ(prepare_source_image(bytes, "195:422", "2k").size, "1184x2560");
}

TEST_F(SourceCanvas, OptionErrorsComeBeforeDecodingErrors) {
  const std::string garbage = "no image";
  for (bool keep : {false, true}) {
    // Invalid ratios and tiers are reported before any decoding, whichever flag is given; with the
    // flag false the garbage would otherwise pass through.
    EXPECT_THROW(prepare_source_image(garbage, "0:1", "2k", keep), GenerationOptionsError);
    EXPECT_THROW(prepare_source_image(garbage, "1:1", "3k", keep), GenerationOptionsError);
  }
  EXPECT_THROW(prepare_source_image(garbage, "1:1", "2k", true), ImageDecodeError);
  // A damaged file is refused too, not padded out with invented pixels.
  const std::string jpeg = t::encode(busy_picture(600, 400), ".jpg");
  EXPECT_THROW(prepare_source_image(jpeg.substr(0, jpeg.size() / 2), "3:2", "1k", true), ImageDecodeError);
}

TEST_F(SourceCanvas, ReflowedMaskFollowsTheSourcePlacement) {
  // A 195 × 422 user mask: repaint the left part (x < 100), keep the rest.
  VImage drawn = t::solid(195, 422, {255, 255, 255, 255}).insert(t::solid(100, 422, {255, 255, 255, 0}), 0, 0);
  // The box is the 195:422 placement on the 1184×2560 canvas from the case table.
  std::string reflowed = reflow_mask_to_canvas(t::encode(drawn, ".png"), {0, 0, 1183, 2560}, {1184, 2560});
  VImage mask = t::decode(reflowed);
  ASSERT_EQ(mask.width(), 1184);
  ASSERT_EQ(mask.height(), 2560);
  ASSERT_EQ(mask.bands(), 4);
  // One row is copied into memory so that reading a pixel per column stays cheap.
  VImage row = mask.crop(0, 1300, 1184, 1).copy_memory();
  for (int x = 0; x < 1183; ++x) {
    // Canvas column x samples source column floor((x + 0.5) × 195 / 1183): x 606 gives 99.97 → 99
    // (repaint) and x 607 gives 100.14 → 100 (keep).
    const bool repaint = std::floor((x + 0.5) * 195 / 1183) < 100;
    ASSERT_EQ(row.getpoint(x, 0)[3], repaint ? 0 : 255) << "x " << x;
  }
  // Column 1183 lies outside the content box and is margin, which reflow makes opaque.
  EXPECT_EQ(row.getpoint(1183, 0)[3], 255) << "the margin column is kept";
}

TEST_F(SourceCanvas, ReflowMarginsAreOpaqueWhite) {
  std::string drawn = t::encode(t::solid(100, 130, {0, 0, 0, 0}), ".png");
  VImage mask = t::decode(reflow_mask_to_canvas(drawn, {0, 25, 1536, 2022}, {1536, 2048}));
  // Rows 24 and 2022 are margin; rows 25 and 2021 hold the fully transparent source, so the box
  // top is inclusive and its bottom exclusive.
  expect_colour(mask, 700, 24, {255, 255, 255, 255});
  expect_colour(mask, 700, 25, {0, 0, 0, 0});
  expect_colour(mask, 700, 2021, {0, 0, 0, 0});
  expect_colour(mask, 700, 2022, {255, 255, 255, 255});
  // A grey mask comes out as RGBA too.
  VImage grey = t::decode(reflow_mask_to_canvas(t::encode(t::column_ramp(10, 10), ".png"), {0, 0, 16, 16}, {16, 16}));
  EXPECT_EQ(grey.bands(), 4);
}

TEST_F(SourceCanvas, ReflowRefusesBoxesThatDoNotFitTheCanvas) {
  std::string drawn = t::encode(t::solid(10, 10, {255, 255, 255, 255}), ".png");
  struct Case {
    const char* name;
    ContentBox box;
    PixelSize canvas;
  } cases[] = {
      {"zero width", {5, 0, 5, 10}, {20, 20}}, {"zero height", {0, 7, 10, 7}, {20, 20}},
      {"inverted", {10, 0, 5, 10}, {20, 20}},  {"beyond the canvas", {0, 0, 21, 20}, {20, 20}},
      {"negative", {-1, 0, 10, 10}, {20, 20}}, {"huge numbers", {INT64_MIN, 0, INT64_MAX, 10}, {INT64_MAX, INT64_MAX}},
      {"empty canvas", {0, 0, 0, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      reflow_mask_to_canvas(drawn, c.box, c.canvas);
      ADD_FAILURE() << "accepted";
    } catch (const ImageGenerationError& e) {
      EXPECT_STREQ(e.what(), "遮罩尺寸与主图不匹配");
      EXPECT_EQ(e.code(), "INVALID_MASK");
    }
  }
  // A box that fits, with bytes that do not decode, gives ImageDecodeError instead.
  EXPECT_THROW(reflow_mask_to_canvas("not a mask", {0, 0, 10, 10}, {20, 20}), ImageDecodeError);
}

TEST_F(SourceCanvas, EmptyCropBoxReturnsTheInputUnchanged) {
  const std::string jpeg = t::encode(busy_picture(50, 40), ".jpg");
  // A zero-width box, an inverted box, a box wholly right of the image, and 0.009 × 50 = 0.45
  // pixels rounding to zero width all return the input bytes unchanged.
  for (CropBox box : {CropBox{0.5, 0, 0.5, 1}, CropBox{0, 0.7, 1, 0.2}, CropBox{1.5, 0, 2, 1}, CropBox{0, 0, 0.009, 1}})
    EXPECT_EQ(crop_to_box(jpeg, box), jpeg);
}

TEST_F(SourceCanvas, CropRefusesNonFiniteBoxes) {
  const std::string png = t::encode(busy_picture(20, 20), ".png");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A NaN or infinity in any edge is refused as an invalid value rather than clamped.
  for (CropBox box : {CropBox{nan, 0, 1, 1}, CropBox{0, 0, inf, 1}, CropBox{0, -inf, 1, 1}, CropBox{0, 0, 1, nan}}) {
    try {
      crop_to_box(png, box);
      ADD_FAILURE() << "accepted";
    } catch (const core::InvalidValueError& e) {
      EXPECT_STREQ(e.what(), "裁切框无效");
    }
  }
}

TEST_F(SourceCanvas, CropRoundsEdgesHalvesToEvenAndKeepsTheColourMode) {
  // 10 wide: 0.25 → 2.5 → 2 and 0.75 → 7.5 → 8.
  VImage grey = t::decode(crop_to_box(t::encode(t::column_ramp(10, 4), ".png"), {0.25, 0, 0.75, 1}));
  EXPECT_EQ(grey.width(), 6);
  EXPECT_EQ(grey.height(), 4);
  EXPECT_EQ(grey.bands(), 1);
  EXPECT_EQ(grey.getpoint(0, 0)[0], 2);
  EXPECT_EQ(grey.getpoint(5, 0)[0], 7);

  // Edges are clamped to the image: −1 → 0, 2 → 10 and 0.5 → 5, giving 5×10 with all four bands.
  VImage rgba = t::decode(crop_to_box(t::encode(t::solid(10, 10, {1, 2, 3, 4}), ".png"), {-1, -1, 0.5, 2}));
  EXPECT_EQ(rgba.width(), 5);
  EXPECT_EQ(rgba.height(), 10);
  expect_colour(rgba, 0, 0, {1, 2, 3, 4});
}

TEST_F(SourceCanvas, PrepareReflowCropRoundTripGivesBackTheContentRectangle) {
  // 1000 × 1300 on a 1536 × 2048 canvas: content 1536 × 1997 at top 25.
  std::string source = t::encode(busy_picture(1000, 1300), ".png");
  PreparedSourceImage prepared = prepare_source_image(source, "1:1", "2k", true);
  ASSERT_EQ(*prepared.content_box, (ContentBox{0, 25, 1536, 2022}));
  const CropBox box = *prepared.crop_box;

  // The canvas cropped back is exactly the placed picture.
  VImage canvas = t::decode(prepared.image_bytes);
  // Cropping the canvas by the fractional box gives back exactly the content rectangle.
  VImage cropped = t::decode(crop_to_box(prepared.image_bytes, box));
  ASSERT_EQ(cropped.width(), 1536);
  ASSERT_EQ(cropped.height(), 1997);
  EXPECT_EQ((cropped - canvas.crop(0, 25, 1536, 1997)).abs().max(), 0);
  // The placed content equals a Lanczos-3 resize of the source to 1536×1997, pixel for pixel.
  EXPECT_EQ((canvas.crop(0, 25, 1536, 1997) - resize_lanczos3(busy_picture(1000, 1300), 1536, 1997)).abs().max(), 0);

  // A user mask reflowed onto the canvas and cropped back is the mask scaled
  // onto the content, nothing of the margins.
  VImage drawn = t::solid(1000, 1300, {255, 255, 255, 255}).insert(t::solid(300, 400, {255, 255, 255, 0}), 350, 450);
  std::string mask_png = t::encode(drawn, ".png");
  std::string reflowed = reflow_mask_to_canvas(mask_png, *prepared.content_box, *parse_size_text(prepared.size));
  VImage mask_back = t::decode(crop_to_box(reflowed, box));
  ASSERT_EQ(mask_back.width(), 1536);
  ASSERT_EQ(mask_back.height(), 1997);
  // The reflowed mask cropped back equals a nearest-neighbour resize of the drawn mask, so no
  // margin pixel leaks in.
  EXPECT_EQ((mask_back - resize_nearest(drawn, 1536, 1997)).abs().max(), 0);

  // A result delivered at twice the canvas size crops to twice the content.
  VImage doubled = t::decode(crop_to_box(t::encode(t::solid(3072, 4096, SOURCE_COLOUR), ".png"), box));
  EXPECT_EQ(doubled.width(), 3072);
  EXPECT_EQ(doubled.height(), 3994);
}

}  // namespace
}  // namespace lumidrel::imaging
