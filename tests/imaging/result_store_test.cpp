// The local result store on a temporary uploads folder: names, atomic
// placement, files moved in without a copy, and the preview cache.
#include "imaging/result_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>

#include "core/files.hpp"
#include "imaging/image_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::imaging {
namespace {

namespace fs = std::filesystem;
namespace t = fixtures;

// Each test gets a fresh TempDir; the store lives in its "uploads" subfolder, which may not exist
// until the store is created.
class ResultStore : public t::ImagingTest {
 protected:
  fs::path uploads() const { return dir.path() / "uploads"; }
  std::set<std::string> names_in(const fs::path& folder) const {
    std::set<std::string> out;
    // A missing folder reads as empty; only regular files are listed, so subfolders never appear
    // in comparisons.
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.is_regular_file()) out.insert(e.path().filename().string());
    return out;
  }
  void set_mtime_ns(const fs::path& path, long long ns) {
    // Nanoseconds are split into whole seconds and a remainder, e.g. 1'700'000'000'123'456'789
    // becomes 1700000000 s and 123456789 ns; access and modification times are both set.
    timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    // ASSERT_EQ ends only this helper on failure, not the calling test.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  lumidrel::testing::TempDir dir;
};

// regex_match needs the whole name to fit: the prefix, exactly 32 lowercase hex digits and one of
// three extensions.
const std::regex STORED_NAME("img2img-[0-9a-f]{32}\\.(png|jpg|webp)");

TEST_F(ResultStore, StoresBytesUnderAFreshNameAndLeavesNoTemporaryFile) {
  Img2ImgResultStore store(uploads());
  const std::string png = t::encode(t::solid(8, 6, {1, 2, 3}), ".png");
  // The same PNG bytes are stored twice; the second call declares jpg, so the extension comes from
  // the format argument, not from the content.
  const StoredResult first = store.store_bytes(png, {"png", "application/octet-stream"}, 2);
  const StoredResult second = store.store_bytes(png, {"jpg", "image/jpeg"});
  EXPECT_TRUE(std::regex_match(first.filename, STORED_NAME)) << first.filename;
  EXPECT_TRUE(std::regex_match(second.filename, STORED_NAME)) << second.filename;
  EXPECT_EQ(second.filename.substr(second.filename.size() - 4), ".jpg");
  // Identical bytes still get distinct names.
  EXPECT_NE(first.filename, second.filename);
  EXPECT_EQ(core::read_file(uploads() / first.filename), png);
  // Nothing else: the hidden temporary siblings are gone.
  EXPECT_EQ(names_in(uploads()), (std::set<std::string>{first.filename, second.filename}));

  // The answer echoes the declared content type unchanged, even a generic one, and carries the
  // index only when one was passed.
  EXPECT_EQ(first.answer(), nlohmann::json({{"success", true},
                                            {"filename", first.filename},
                                            {"url", "/uploads/" + first.filename},
                                            {"content_type", "application/octet-stream"},
                                            {"index", 2}}));
  // The second call gave no index, so the key is absent rather than null.
  EXPECT_FALSE(second.answer().contains("index"));
}

TEST_F(ResultStore, MovesAPendingFileIntoPlaceOrRemovesIt) {
  Img2ImgResultStore store(uploads());
  const std::string jpeg = t::encode(t::solid(8, 6, {1, 2, 3}), ".jpg");
  fs::path abandoned;
  {
    // The pending file is a dot-named sibling in the store's root; leaving the scope without
    // storing it deletes the file, as the next check shows.
    PendingResultFile pending = store.new_pending_file();
    abandoned = pending.path();
    EXPECT_EQ(abandoned.parent_path(), store.files().root());
    EXPECT_EQ(abandoned.filename().string().front(), '.');
    std::ofstream(abandoned, std::ios::binary) << "half a download";
  }
  EXPECT_FALSE(fs::exists(abandoned));

  PendingResultFile pending = store.new_pending_file();
  std::ofstream(pending.path(), std::ios::binary) << jpeg;
  const fs::path incoming = pending.path();
  // store_file moves the pending file: the incoming path disappears and the stored bytes are
  // identical.
  const StoredResult stored = store.store_file(pending, {"jpg", "image/jpeg"}, 0);
  EXPECT_TRUE(std::regex_match(stored.filename, STORED_NAME)) << stored.filename;
  EXPECT_EQ(stored.index, 0);
  EXPECT_FALSE(fs::exists(incoming));
  EXPECT_EQ(core::read_file(uploads() / stored.filename), jpeg);
  EXPECT_EQ(names_in(uploads()), std::set<std::string>{stored.filename});

  // Only files of the store's own folder are moved.
  PendingResultFile outside(dir.path() / "elsewhere.tmp");
  std::ofstream(outside.path()) << jpeg;
  // A pending file outside the store's root is refused with std::system_error and the uploads
  // folder is unchanged.
  EXPECT_THROW(store.store_file(outside, {"jpg", "image/jpeg"}), std::system_error);
  EXPECT_EQ(names_in(uploads()), std::set<std::string>{stored.filename});
}

TEST_F(ResultStore, PreviewsFitTheBoxAreCachedPerVersionAndRemovedTogether) {
  Img2ImgResultStore store(uploads());
  const auto wide = store.store_bytes(t::encode(t::solid(400, 200, {0, 0, 0, 0}), ".png"), {"png", "image/png"});
  const fs::path path = store.files().root() / wide.filename;
  set_mtime_ns(path, 1'700'000'000'123'456'789LL);

  // 400×200 is scaled into the preview box: 400 × 0.4 = 160 wide and 200 × 0.4 = 80 high.
  auto preview = store.thumbnail(path);
  ASSERT_TRUE(preview);
  const auto image = t::decode(*preview);
  EXPECT_EQ(image.width(), 160);
  EXPECT_EQ(image.height(), 80);
  EXPECT_EQ(image.bands(), 3);
  // Transparent pixels come out white, not the black under them.
  EXPECT_GT(t::pixel(image, 80, 40)[0], 250);
  const std::string stem = path.stem().string();
  // The cache name is the file's stem, a dash, its modification time in whole nanoseconds and
  // ".jpg".
  const fs::path cached = store.thumbnail_dir() / (stem + "-1700000000123456789.jpg");
  EXPECT_EQ(core::read_file(cached), *preview);

  // The cached preview is what later requests get, until the file changes.
  const std::string marker = t::encode(t::solid(3, 3, {9, 9, 9}), ".jpg");
  // Overwriting the cache entry with different bytes lets the test tell a cached answer from a
  // fresh render.
  core::write_file_atomic(cached, marker);
  EXPECT_EQ(store.thumbnail(path), marker);
  // A new modification time gives a new cache key, so the preview is rendered again and stored
  // under the new name.
  set_mtime_ns(path, 1'700'000'001'000'000'000LL);
  auto fresh = store.thumbnail(path);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, marker);
  EXPECT_TRUE(fs::exists(store.thumbnail_dir() / (stem + "-1700000001000000000.jpg")));

  // Previews of another file whose stem begins the same stay.
  const fs::path other = store.thumbnail_dir() / (stem + "-copy-1.jpg");
  std::ofstream(other) << "x";
  // Both versions of this file's preview are removed, while the entry named with the stem plus
  // "-copy-1" is left in place.
  store.remove_thumbnails(path);
  EXPECT_EQ(names_in(store.thumbnail_dir()), std::set<std::string>{other.filename().string()});
}

TEST_F(ResultStore, SmallImagesAreNeverEnlargedAndUnreadableOnesHaveNoPreview) {
  // 50×120 already fits the box and keeps its size; 300×1200 is scaled by 160/1200 to 40×160.
  auto small = make_thumbnail_jpeg(t::encode(t::solid(50, 120, {10, 200, 10}), ".webp"));
  ASSERT_TRUE(small);
  EXPECT_EQ(t::decode(*small).width(), 50);
  EXPECT_EQ(t::decode(*small).height(), 120);
  auto tall = make_thumbnail_jpeg(t::encode(t::solid(300, 1200, {10, 200, 10}), ".jpg"));
  ASSERT_TRUE(tall);
  EXPECT_EQ(t::decode(*tall).width(), 40);
  EXPECT_EQ(t::decode(*tall).height(), 160);

  // Undecodable bytes and a PNG declaring 100000×100000 give an empty result instead of throwing.
  EXPECT_FALSE(make_thumbnail_jpeg("not an image"));
  EXPECT_FALSE(make_thumbnail_jpeg(t::png_declaring(100000, 100000)));

  Img2ImgResultStore store(uploads());
  fs::create_directories(uploads() / "sub");
  std::ofstream(uploads() / "broken.png") << "not an image";
  EXPECT_FALSE(store.thumbnail(store.files().root() / "broken.png"));
  // A failed preview leaves nothing in the cache folder.
  EXPECT_EQ(names_in(store.thumbnail_dir()), std::set<std::string>{});
  // A file in a subfolder gets none: its preview name could be another's.
  std::ofstream(uploads() / "sub" / "a.png", std::ios::binary) << t::encode(t::solid(4, 4, {1, 1, 1}), ".png");
  // The path is canonical and inside the store, yet still refused because it lies in a subfolder.
  EXPECT_FALSE(store.thumbnail(fs::canonical(uploads() / "sub" / "a.png")));
}

}  // namespace
}  // namespace lumidrel::imaging
