/*
 * Tests the mask sidecar, a JSON record written beside a raw result that names the main image and
 * the mask by bare file name. rh_ai_image_write_mask_sidecar puts it in the uploads store.
 * rh_ai_image_mask_sources reads it back as paths under the store root and refuses any record
 * whose names are not two files stored directly in that folder. MaskFiles gives each test its own
 * uploads folder, except the write-failure test, which builds a store on a plain file.
 */
#include "imaging/mask_sidecar.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "imaging/mask_fixtures.hpp"

namespace lumidrel::imaging::mask_tests {
namespace {

namespace fs = std::filesystem;

TEST_F(MaskFiles, SidecarRecordsBareNamesBesideTheRawResult) {
  const fs::path main = put("主图.png", flat(20, 10, 100));
  const fs::path mask = put("mask.png", mask_with_hole(20, 10, rect(5, 2, 15, 8)));
  EXPECT_EQ(rh_ai_image_mask_sidecar_path(uploads_, "rh_ai_ab_0_0.png"), uploads_.root() / "rh_ai_ab_0_0.json");
  // Only the last path component is kept and only its final extension replaced, so
  // "some/dir/x.y.jpg" gives x.y.json at the store root.
  EXPECT_EQ(rh_ai_image_mask_sidecar_path(uploads_, "some/dir/x.y.jpg"), uploads_.root() / "x.y.json");

  const auto written = rh_ai_image_write_mask_sidecar(uploads_, "rh_ai_ab_0_0.png", main, mask);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, uploads_.root() / "rh_ai_ab_0_0.json");
  const std::string text = core::read_file(*written);
  // One blank of indent, names as they are, keys in this order.
  EXPECT_EQ(text.rfind("{\n \"main\": \"主图.png\",\n \"mask\": \"mask.png\",\n \"created_at\": \"", 0), 0u) << text;
  const auto record = nlohmann::json::parse(text);
  // The dash at 4, blank at 10 and colon at 16 check the shape of a date, a blank and a time of
  // day without pinning the clock.
  const std::string created = record.at("created_at");
  ASSERT_EQ(created.size(), 19u);
  EXPECT_EQ(created[4], '-');
  EXPECT_EQ(created[10], ' ');
  EXPECT_EQ(created[16], ':');

  const auto sources = rh_ai_image_mask_sources(uploads_, "rh_ai_ab_0_0.png");
  ASSERT_TRUE(sources);
  // The stored bare name comes back joined to the store root, non-ASCII characters kept.
  EXPECT_EQ(sources->main, uploads_.root() / "主图.png");
  EXPECT_EQ(sources->mask, uploads_.root() / "mask.png");

  // Nothing is written unless all three are given.
  EXPECT_FALSE(rh_ai_image_write_mask_sidecar(uploads_, "", main, mask));
  EXPECT_FALSE(rh_ai_image_write_mask_sidecar(uploads_, "rh_ai_cd_0_0.png", main, ""));
  // The refused call must also leave no file behind.
  EXPECT_FALSE(fs::exists(uploads_.root() / "rh_ai_cd_0_0.json"));
}

TEST_F(MaskFiles, SidecarsThatDoNotNameTwoStoredFilesAreIgnored) {
  put("main.png", flat(20, 10, 100));
  put("mask.png", mask_with_hole(20, 10, rect(5, 2, 15, 8)));
  fs::create_directories(uploads_.root() / "folder");
  fs::create_directories(uploads_.root() / "sub");
  put("sub/x.png", flat(20, 10, 100));
  // This file really exists in the test folder beside uploads, so the "../x.png" case is refused
  // for its name, not for a missing file.
  put("../x.png", flat(20, 10, 100));
  struct Case {
    const char* name;
    std::string sidecar;
  } cases[] = {
      {"not JSON", "{main"},
      {"not an object", R"(["main.png", "mask.png"])"},
      {"main with a parent step", R"({"main": "../x.png", "mask": "mask.png"})"},
      {"main in a sub-folder", R"({"main": "sub/x.png", "mask": "mask.png"})"},
      {"mask with a backslash", R"({"main": "main.png", "mask": "sub\x.png"})"},
      {"empty main", R"({"main": "", "mask": "mask.png"})"},
      {"main not text", R"({"main": 5, "mask": "mask.png"})"},
      {"main missing", R"({"mask": "mask.png"})"},
      {"mask not stored", R"({"main": "main.png", "mask": "gone.png"})"},
      {"main a folder", R"({"main": "folder", "mask": "mask.png"})"},
      {"main the parent", R"({"main": "..", "mask": "mask.png"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::write_file_atomic(uploads_.root() / "rh_ai_ab_0_0.json", c.sidecar);
    EXPECT_FALSE(rh_ai_image_mask_sources(uploads_, "rh_ai_ab_0_0.png"));
  }
  // No sidecar at all is refused the same way.
  EXPECT_FALSE(rh_ai_image_mask_sources(uploads_, "rh_ai_none_0_0.png"));
  // A well-formed record restores success, so the refusals above came from each record's content.
  core::write_file_atomic(uploads_.root() / "rh_ai_ab_0_0.json", R"({"main": "main.png", "mask": "mask.png"})");
  EXPECT_TRUE(rh_ai_image_mask_sources(uploads_, "rh_ai_ab_0_0.png"));
}

TEST_F(MaskFiles, SidecarWriteFailureIsLoggedAndGivesNoPath) {
  // The uploads folder is a plain file: nothing can be written inside it.
  const fs::path blocked = dir_.path() / "blocked";
  // A plain file stands where the store root should be.
  std::ofstream(blocked) << "x";
  storage::FileStore uploads(blocked);
  // Starts engaged, so EXPECT_FALSE proves the failed call cleared it.
  std::optional<fs::path> written = fs::path("x");
  const std::string log = captured_stdout_of(
      [&] { written = rh_ai_image_write_mask_sidecar(uploads, "rh_ai_ab_0_0.png", "main.png", "mask.png"); });
  EXPECT_FALSE(written);
  // The failure is reported on stdout under a fixed prefix.
  EXPECT_EQ(log.rfind("[RH-AI] 合成素材记录写入失败：", 0), 0u) << log;
}

}  // namespace
}  // namespace lumidrel::imaging::mask_tests
