// The clipboard import through an injected reader: the choice among the
// offered forms, the stored picture and the path import behind a file list.
#include "desktop/clipboard_import.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "core/files.hpp"
#include "imaging/image_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::desktop {
namespace {

namespace fs = std::filesystem;
using imaging::fixtures::encode;
using imaging::fixtures::solid;
using testing::TempDir;
using Kind = ClipboardContent::Kind;

// parse_uri_list skips the copy/cut verb line, comment lines and blank lines, and accepts both
// CRLF and LF endings. It matches the file scheme without regard to case, takes an empty host or
// localhost as local, and percent-decodes the path. Web addresses, other hosts and a path that
// decodes to a NUL byte are dropped, so a list holding only the verb gives no paths.
TEST(UriList, TakesOnlyLocalFileAddresses) {
  const std::string text =
      "copy\r\n"
      "# a comment\r\n"
      "file:///home/u/a%20b.png\r\n"
      "file://localhost/home/u/%E7%8C%AB.jpg\n"
      "https://example.com/x.png\n"
      "file://otherhost/share/y.png\n"
      "file:///bad%00name\n"
      "\n"
      "FILE:///home/u/Caps.PNG";
  EXPECT_EQ(parse_uri_list(text), (std::vector<fs::path>{"/home/u/a b.png", "/home/u/猫.jpg", "/home/u/Caps.PNG"}));
  EXPECT_TRUE(parse_uri_list("cut\n").empty());
}

// fetch answers image/png with fixed bytes and both list targets with the case's text, and
// other_image_as_png plays the converter for other picture forms. A list with a local file beats a
// picture. A list of web addresses only falls through to the PNG. Without a PNG the converted
// picture is used. With no picture target offered, even an available conversion gives nothing.
TEST(ClipboardChoice, AFileListWinsOverAPictureAndEachFormFallsBackInTurn) {
  const std::string png = "PNGBYTES";
  struct Case {
    const char* label;
    std::vector<std::string> targets;
    std::string uri_list;
    bool other_picture;
    Kind kind;
  };
  const Case cases[] = {
      {"list beside picture", {"image/png", "text/uri-list"}, "file:///a.png", true, Kind::paths},
      {"gnome list", {"x-special/gnome-copied-files"}, "copy\nfile:///a.png", false, Kind::paths},
      {"list of web addresses only", {"text/uri-list", "image/png"}, "https://e.com/a.png", false, Kind::image},
      {"png", {"image/png", "image/bmp"}, "", false, Kind::image},
      {"other picture only", {"image/bmp"}, "", true, Kind::image},
      {"text only", {"UTF8_STRING", "text/plain"}, "", true, Kind::nothing},
      {"nothing", {}, "", true, Kind::nothing},
  };
  for (const auto& c : cases) {
    ClipboardOffer offer;
    offer.targets = c.targets;
    // Capturing c by reference is valid because choose_clipboard_content finishes inside this
    // iteration.
    offer.fetch = [&](const std::string& target) -> std::optional<std::string> {
      if (target == "image/png") return png;
      if (target == "text/uri-list" || target == "x-special/gnome-copied-files") return c.uri_list;
      return std::nullopt;
    };
    offer.other_image_as_png = [&]() -> std::optional<std::string> {
      if (c.other_picture) return std::string("CONVERTED");
      return std::nullopt;
    };
    const auto content = choose_clipboard_content(offer);
    EXPECT_EQ(content.kind, c.kind) << c.label;
    if (c.kind == Kind::paths) {
      EXPECT_EQ(content.paths, std::vector<fs::path>{"/a.png"}) << c.label;
    }
    if (c.kind == Kind::image) {
      EXPECT_FALSE(content.image.empty()) << c.label;
    }
  }
}

// dir is declared before uploads, so it is built first and its path exists when uploads is
// computed. picture() wraps fixed bytes in a reader that reports them as image content.
class ClipboardImport : public imaging::fixtures::ImagingTest {
 protected:
  TempDir dir;
  fs::path uploads = dir.path() / "uploads";
  static ClipboardReader picture(std::string bytes) {
    return [bytes] { return ClipboardContent{Kind::image, bytes, {}}; };
  }
};

// A 7x5 RGBA picture is stored as one PNG named clipboard_ plus 32 characters and served under
// /uploads/. The pixel at (3,2), alpha 77 included, must come back unchanged, so the import
// neither drops alpha nor changes colours.
TEST_F(ClipboardImport, APictureIsStoredAsOnePngWithItsPixels) {
  const auto rgba = solid(7, 5, {10, 200, 30, 77});
  const auto result = import_clipboard_content(uploads, picture(encode(rgba, ".png")));
  ASSERT_TRUE(result.success) << result.error;
  EXPECT_EQ(result.source, "image");
  EXPECT_EQ(result.skipped, 0);
  EXPECT_EQ(result.error, "");
  ASSERT_EQ(result.items.size(), 1u);
  const auto& item = result.items[0];
  EXPECT_EQ(item.original_name, "剪贴板图片.png");
  EXPECT_TRUE(item.filename.starts_with("clipboard_") && item.filename.ends_with(".png")) << item.filename;
  EXPECT_EQ(item.filename.size(), std::string("clipboard_.png").size() + 32);
  EXPECT_EQ(item.url, "/uploads/" + item.filename);
  EXPECT_EQ(item.width, 7);
  EXPECT_EQ(item.height, 5);
  EXPECT_EQ(item.size, fs::file_size(uploads / item.filename));
  const std::string bytes = core::read_file(uploads / item.filename);  // read lazily by the image
  const auto stored = imaging::open_image(bytes);
  EXPECT_EQ(stored.bands(), 4);
  EXPECT_EQ(stored.getpoint(3, 2), (std::vector<double>{10, 200, 30, 77}));
}

TEST_F(ClipboardImport, PicturesInOtherPixelFormatsBecomeEightBitPng) {
  // A 16-bit grey PNG and a BMP both come out as 8-bit PNG.
  const auto grey16 = solid(4, 4, {0})
                          .cast(VIPS_FORMAT_USHORT)
                          .linear(1, 40000)
                          .cast(VIPS_FORMAT_USHORT)
                          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
  // The grey image is 0 shifted by 40000, a 16-bit value that no 8-bit sample can hold, and the
  // second input is a BMP container. Both must come out as PNG with 8-bit samples.
  for (const auto& bytes : {encode(grey16, ".png"), encode(solid(4, 4, {1, 2, 3}), ".bmp")}) {
    const auto result = import_clipboard_content(uploads, picture(bytes));
    ASSERT_TRUE(result.success);
    const std::string stored_bytes = core::read_file(uploads / result.items[0].filename);
    const auto stored = imaging::open_image(stored_bytes);
    EXPECT_EQ(imaging::source_format(stored), "PNG");
    EXPECT_EQ(stored.format(), VIPS_FORMAT_UCHAR);
  }
}

TEST_F(ClipboardImport, FileListImportsImagesAndCountsTheRest) {
  const fs::path copied = dir.path() / "copied";
  fs::create_directories(copied);
  core::write_file_atomic(copied / "a.png", encode(solid(3, 2, {1, 2, 3}), ".png"));
  core::write_file_atomic(copied / "b.jpg", encode(solid(2, 2, {1, 2, 3}), ".jpg"));
  core::write_file_atomic(copied / "notes.txt", "hello");
  // The reader lists two images and a text file. The images are imported in list order, and the
  // text file only raises skipped.
  const ClipboardReader files = [&] {
    return ClipboardContent{Kind::paths, {}, {copied / "a.png", copied / "notes.txt", copied / "b.jpg"}};
  };
  const auto result = import_clipboard_content(uploads, files);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.source, "paths");
  ASSERT_EQ(result.items.size(), 2u);
  EXPECT_EQ(result.items[0].original_name, "a.png");
  EXPECT_EQ(result.items[1].original_name, "b.jpg");
  EXPECT_EQ(result.skipped, 1);
  EXPECT_EQ(result.limit, 100);
}

// All three failures answer source "empty" with no items. Empty content and bytes that do not
// decode as a picture give the same fixed message and report the limit. A reader that throws
// passes its own message through, leaves limit unset so the JSON omits it, and writes nothing into
// uploads.
TEST_F(ClipboardImport, NothingUsableAndAFailedReadAnswerEmpty) {
  const auto text_only = import_clipboard_content(uploads, [] { return ClipboardContent{}; });
  EXPECT_FALSE(text_only.success);
  EXPECT_EQ(text_only.source, "empty");
  EXPECT_EQ(text_only.error, "剪贴板中没有图片、文件或文件夹");
  EXPECT_EQ(text_only.limit, 100);
  EXPECT_TRUE(text_only.items.empty());

  const auto garbage = import_clipboard_content(uploads, picture("not a picture"));
  EXPECT_EQ(garbage.source, "empty");
  EXPECT_EQ(garbage.error, "剪贴板中没有图片、文件或文件夹");

  const auto failed =
      import_clipboard_content(uploads, []() -> ClipboardContent { throw std::runtime_error("剪贴板被占用"); });
  EXPECT_EQ(failed.source, "empty");
  EXPECT_EQ(failed.error, "剪贴板被占用");
  EXPECT_FALSE(failed.limit.has_value());
  EXPECT_FALSE(failed.to_json().contains("limit"));
  EXPECT_TRUE(fs::is_empty(uploads));
}

}  // namespace
}  // namespace lumidrel::desktop
