#include "imaging/image_import.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cmath>
#include <fstream>
#include <regex>

#include "imaging/exif_edit.hpp"
#include "imaging/image_encode.hpp"
#include "imaging/image_fixtures.hpp"
#include "imaging/image_io.hpp"
#include "imaging/resample.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::imaging {
namespace {

namespace fs = std::filesystem;
namespace im = lumidrel::imaging;
namespace t = lumidrel::imaging::fixtures;
using vips::VImage;

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A photo-like picture: smooth colour, hard edges and fine noise, so JPEG
// sizes change with quality the way a photo's do.
VImage photo(int width, int height, bool alpha = false) {
  VImage xy = VImage::xyz(width, height);
  VImage noise = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 18.0)->set("seed", 7));
  VImage r = xy.extract_band(0) * 255.0 / width + noise;
  VImage g = xy.extract_band(1) * 255.0 / height + noise * 0.5;
  VImage b = ((xy.extract_band(0) / 37 + xy.extract_band(1) / 23) % 2) * 200 + noise;
  std::vector<VImage> bands = {r, g, b};
  if (alpha) bands.push_back((xy.extract_band(0) < width / 2).ifthenelse(255, 0));  // right half transparent
  return VImage::bandjoin(bands)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// A smooth sky over a detailed foreground, where the detail comes in bands
// of 16 rows with smooth bands between them, as in rows of windows or a
// fence. Size estimates from a sample of rows misjudge such a picture badly
// when the sample lands mostly on detail.
VImage sky_over_banded_detail(int width, int height) {
  VImage xy = VImage::xyz(width, height);
  VImage x = xy.extract_band(0);
  VImage y = xy.extract_band(1);
  VImage noise = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 30.0)->set("seed", 11));
  VImage detail = (y >= height / 2).ifthenelse(((y / 16).cast(VIPS_FORMAT_INT) % 2 == 1).ifthenelse(noise, 0), 0);
  VImage r = y * 80.0 / height + 90 + detail;
  VImage g = y * 60.0 / height + 130 + detail * 0.8;
  VImage b = 250 - y * 90.0 / height + detail;
  return VImage::bandjoin({r, g, b})
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

class ImageImport : public im::fixtures::ImagingTest {
 protected:
  fs::path uploads() const { return dir.path() / "uploads"; }
  lumidrel::testing::TempDir dir;
};

std::vector<std::string> names_of(const std::vector<ImportCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(c.display_name);
  return out;
}

TEST_F(ImageImport, WalksFoldersFilesFirstInCaseFoldedOrderAndSurvivesLinkLoops) {
  const fs::path copied = dir.path() / "copied";
  const std::string png = t::encode(t::solid(4, 4, {1, 2, 3}), ".png");
  for (const char* name : {"b.png", "A.jpg", "c/z.png", "c/Ä.png", "c/d/y.png", "Éclair.png"})
    write(copied / name, png);
  // Links into the walk: one back up to the copied folder (a loop), one to a
  // folder the walk has already been through (its files are not taken twice).
  fs::create_directory_symlink(copied, copied / "c" / "d" / "up");
  fs::create_directory_symlink(copied / "c" / "d", copied / "e");

  auto candidates = candidate_paths({copied});
  EXPECT_EQ(names_of(candidates),
            (std::vector<std::string>{"A.jpg", "b.png", "Éclair.png", "c/z.png", "c/Ä.png", "c/d/y.png"}));
  EXPECT_EQ(candidates.front().path, copied / "A.jpg");

  // A file entry stands for itself; a path that is gone too, refused later.
  auto entries = candidate_paths({copied / "c" / "z.png", dir.path() / "gone.png"});
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"z.png", "gone.png"}));

  // Walking from c, the link up leads out of it and back: c is never
  // entered a second time, nor is d (the link e leads there).
  ImportResult result = import_image_paths({copied / "c", dir.path() / "gone.png"}, uploads());
  std::vector<std::string> imported;
  for (const auto& item : result.items) imported.push_back(item.original_name);
  EXPECT_EQ(imported,
            (std::vector<std::string>{"z.png", "Ä.png", "d/y.png", "d/up/A.jpg", "d/up/b.png", "d/up/Éclair.png"}));
  EXPECT_EQ(result.skipped, 1);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.error, "");
}

TEST_F(ImageImport, StopsAtTheCapAndCountsEverythingBeyondIt) {
  const std::string png = t::encode(t::solid(2, 2, {9, 9, 9}), ".png");
  for (int i = 0; i < 150; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d.png", i);
    write(dir.path() / "many" / name, png);
  }
  write(dir.path() / "many" / "zz-not-an-image.txt", "text");  // beyond the cap: counted unexamined
  ImportResult result = import_image_paths({dir.path() / "many"}, uploads());
  ASSERT_EQ(result.items.size(), 100u);
  EXPECT_EQ(result.items.front().original_name, "000.png");
  EXPECT_EQ(result.items.back().original_name, "099.png");
  EXPECT_EQ(result.skipped, 51);
  EXPECT_EQ(result.limit, 100);
  EXPECT_EQ(std::distance(fs::directory_iterator(uploads()), fs::directory_iterator()), 100);
  EXPECT_EQ(result.to_json()["limit"], 100);
}

TEST_F(ImageImport, SkipsWhatIsNoImageWeTake) {
  write(dir.path() / "empty.png", "");
  write(dir.path() / "anim.gif", t::encode(t::solid(4, 4, {1, 2, 3}), ".gif"));
  write(dir.path() / "text.jpg", "not a picture at all");
  write(dir.path() / "svg.png", R"(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9"/>)");
  const std::string ramp = t::encode(photo(300, 200), ".png");
  write(dir.path() / "cut.png", ramp.substr(0, ramp.size() / 2));
  fs::create_directories(dir.path() / "folder.png");
  ImportResult result = import_image_paths(
      {dir.path() / "empty.png", dir.path() / "anim.gif", dir.path() / "text.jpg", dir.path() / "svg.png",
       dir.path() / "cut.png", dir.path() / "folder.png" / "", dir.path() / "missing.webp"},
      uploads());
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.skipped, 6);
  EXPECT_EQ(result.error, "剪贴板中没有可用图片");
  auto j = result.to_json();
  EXPECT_EQ(j["source"], "paths");
  EXPECT_EQ(j["items"], nlohmann::json::array());
  EXPECT_TRUE(fs::is_empty(uploads()));
}

TEST_F(ImageImport, CopiesSmallFilesByteForByteWithTheirTimes) {
  const fs::path source = dir.path() / "Holiday.PNG";
  const std::string bytes = t::encode(t::solid(30, 20, {5, 6, 7}), ".png");
  write(source, bytes);
  struct utimbuf times {};
  times.actime = 1000000000;
  times.modtime = 1000000123;
  ASSERT_EQ(::utime(source.c_str(), &times), 0);

  ImportResult result = import_image_paths({source}, uploads());
  ASSERT_EQ(result.items.size(), 1u);
  const ImportedItem& item = result.items[0];
  EXPECT_TRUE(std::regex_match(item.filename, std::regex("upload_[0-9a-f]{32}\\.png")));
  EXPECT_EQ(item.url, "/uploads/" + item.filename);
  EXPECT_EQ(item.original_name, "Holiday.PNG");
  EXPECT_EQ(item.size, bytes.size());
  EXPECT_EQ(item.width, 30);
  EXPECT_EQ(item.height, 20);
  EXPECT_EQ(read(uploads() / item.filename), bytes);
  struct stat st {};
  ASSERT_EQ(::stat((uploads() / item.filename).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000123);
}

std::string full_encoding(const VImage& image, int quality, const im::CarriedMetadata& carried = {}) {
  return im::encode_image(
      image, {.format = im::ImageFormat::jpeg, .quality = quality, .progressive = true, .optimize_coding = true},
      carried);
}

// The search as a plain loop: a quality-20 probe per scale and a binary
// search over every quality step with full encodings.
RecompressedImage plain_search(const fs::path& file, std::int64_t limit) {
  VImage source = im::open_image_file(file);
  const im::CarriedMetadata carried{im::metadata_of(source).exif, std::nullopt};
  VImage base = im::decode_into_memory(im::flatten_on_white(source));
  auto encode = [&](const VImage& image, int quality) { return full_encoding(image, quality, carried); };
  double scale = 1.0;
  for (int step = 0; step < MAX_COMPRESSION_SCALE_STEPS; ++step) {
    const int w = std::max(1, static_cast<int>(std::floor(base.width() * scale)));
    const int h = std::max(1, static_cast<int>(std::floor(base.height() * scale)));
    VImage target = w == base.width() && h == base.height() ? base : im::resize_lanczos3(base, w, h);
    std::string best = encode(target, 20);
    if (static_cast<std::int64_t>(best.size()) > limit) {
      scale *= 0.85;
      if (scale < 0.2) break;
      continue;
    }
    int low = 0;
    int high = 18;
    while (low <= high) {
      const int mid = (low + high) / 2;
      std::string attempt = encode(target, JPEG_QUALITY_STEPS[static_cast<std::size_t>(mid)]);
      if (static_cast<std::int64_t>(attempt.size()) <= limit) {
        best = attempt;
        high = mid - 1;
      } else {
        low = mid + 1;
      }
    }
    return {best, w, h};
  }
  throw ImageImportError("no fit");
}

TEST_F(ImageImport, RecompressionFindsWhatAFullSearchFinds) {
  const fs::path photo_file = dir.path() / "photo.png";
  write(photo_file, t::encode(photo(900, 700), ".png"));
  const std::int64_t q92 = static_cast<std::int64_t>(plain_search(photo_file, INT64_MAX).jpeg.size());
  const fs::path sky_file = dir.path() / "sky.png";
  const VImage sky = sky_over_banded_detail(960, 768);
  write(sky_file, t::encode(sky, ".png"));
  auto sky_size = [&](int quality) { return static_cast<std::int64_t>(full_encoding(sky, quality).size()); };
  struct Case {
    fs::path file;
    std::int64_t limit;
  } cases[] = {
      // Limits landing on the best quality, between steps, and on a reduced scale.
      {photo_file, q92},
      {photo_file, q92 - 1},
      {photo_file, q92 * 2 / 3},
      {photo_file, q92 / 3},
      {photo_file, q92 / 20},
      // Between two steps in the middle, and just above the lowest quality at
      // full size: no sample may talk the search down to a worse quality or
      // a smaller size than the full encodings allow.
      {sky_file, (sky_size(60) + sky_size(64)) / 2},
      {sky_file, sky_size(20) + 1},
  };
  for (const auto& [file, limit] : cases) {
    SCOPED_TRACE(file.filename().string() + " within " + std::to_string(limit));
    RecompressedImage ours = recompress_oversized_image(file, limit);
    RecompressedImage plain = plain_search(file, limit);
    EXPECT_LE(static_cast<std::int64_t>(ours.jpeg.size()), limit);
    EXPECT_EQ(ours.width, plain.width);
    EXPECT_EQ(ours.height, plain.height);
    // The same quality: the same bytes (printed by size, not byte by byte).
    EXPECT_TRUE(ours.jpeg == plain.jpeg) << "chose " << ours.jpeg.size() << " bytes where the full search chose "
                                         << plain.jpeg.size();
  }
}

TEST_F(ImageImport, OversizedFilesBecomeJpegsOnWhiteWithinTheLimit) {
  // Noise with a transparent half: a PNG above the limit (about 6 MB).
  const fs::path file = dir.path() / "big.png";
  write(file, t::encode(photo(2100, 1500, true), ".png"));
  ASSERT_GT(fs::file_size(file), static_cast<std::uintmax_t>(MAX_IMAGE_BYTES));

  ImportResult result = import_image_paths({file}, uploads());
  ASSERT_EQ(result.items.size(), 1u);
  const ImportedItem& item = result.items[0];
  EXPECT_TRUE(std::regex_match(item.filename, std::regex("upload_[0-9a-f]{32}\\.jpg")));
  EXPECT_LE(item.size, static_cast<std::uintmax_t>(MAX_IMAGE_BYTES));
  VImage stored = t::decode(read(uploads() / item.filename));
  EXPECT_EQ(stored.bands(), 3);
  EXPECT_EQ(stored.width(), item.width);
  EXPECT_EQ(stored.height(), item.height);
  EXPECT_GT(stored.getpoint(item.width - 5, item.height / 2)[0], 235) << "transparent became white";
}

TEST_F(ImageImport, RecompressionKeepsTheExifOfTheStoredPixels) {
  const fs::path file = dir.path() / "turned.jpg";
  VImage tagged = photo(640, 480).copy();
  tagged.set(VIPS_META_ORIENTATION, 6);
  write(file, t::encode(tagged, ".jpg[Q=98]"));
  RecompressedImage out = recompress_oversized_image(file, static_cast<std::int64_t>(fs::file_size(file)) / 2);
  EXPECT_EQ(out.width, 640) << "pixels as stored";
  VImage decoded = t::decode(out.jpeg);
  EXPECT_EQ(decoded.get_int(VIPS_META_ORIENTATION), 6);
}

TEST_F(ImageImport, RecompressionRefusals) {
  const fs::path noise = dir.path() / "noise.png";
  write(noise, t::encode(photo(300, 300), ".png"));
  const fs::path bomb = dir.path() / "bomb.png";
  write(bomb, t::png_declaring(20000, 10000));  // beyond the decoder's own limit
  struct Case {
    fs::path file;
    std::int64_t limit;
    const char* message;
  } cases[] = {
      {noise, 300, "图片压缩后仍然超过大小限制"},
      {bomb, MAX_IMAGE_BYTES, "图片分辨率过大，无法压缩"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      recompress_oversized_image(c.file, c.limit);
      ADD_FAILURE() << "recompressed";
    } catch (const ImageImportError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(ImageImport, RecompressionBringsLargePicturesDownTo30Megapixels) {
  const fs::path file = dir.path() / "wide.png";
  write(file, t::encode(t::solid(30001, 1000, {90, 120, 150}), ".png"));  // 30 001 000 pixels
  RecompressedImage out = recompress_oversized_image(file, MAX_IMAGE_BYTES);
  EXPECT_EQ(out.width, 30000);
  EXPECT_EQ(out.height, 999);
}

}  // namespace
}  // namespace lumidrel::imaging
