// Client settings, saving one result and the batch export, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "desktop/client_settings.hpp"
#include "desktop/dialog_helper.hpp"
#include "desktop/save_export.hpp"
#include "fakes/loopback_server.hpp"
#include "imaging/image_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::desktop {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using imaging::fixtures::encode;
using imaging::fixtures::solid;
using testing::TempDir;

// Baseline settings that every load or save returns: the four keys, each a string and empty when
// unset; cases copy it and change single keys.
const json FOUR_EMPTY = {
    {"photoshop_path", ""}, {"photoshop_path_cache", ""}, {"corel_path", ""}, {"corel_path_cache", ""}};

// A missing file, unparsable text, a JSON array or a bare string each give the four empty keys. A
// non-string value such as 5 or null becomes empty, a string value is kept, and unknown keys such
// as "extra" are dropped.
TEST(ClientSettings, ReadsOnlyTextValuesOfTheFourKeys) {
  struct Case {
    const char* stored;  // nullptr: no file
    json expected;
  };
  json ps_only = FOUR_EMPTY;
  ps_only["photoshop_path"] = "/opt/ps/Photoshop";
  const Case cases[] = {
      {nullptr, FOUR_EMPTY},     {"{\"photoshop_path\": 5, \"extra\": \"x\"}", FOUR_EMPTY},
      {"{not json", FOUR_EMPTY}, {"[\"photoshop_path\"]", FOUR_EMPTY},
      {"\"text\"", FOUR_EMPTY},  {"{\"photoshop_path\": \"/opt/ps/Photoshop\", \"corel_path\": null}", ps_only},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir.path() / CLIENT_SETTINGS_FILE;
    // A file is written only when the case has stored text, so the nullptr case exercises an
    // absent file rather than an empty one.
    if (c.stored) core::write_file_atomic(file, c.stored);
    EXPECT_EQ(load_client_settings(file), c.expected) << (c.stored ? c.stored : "(none)");
  }
}

// A previous file with a wrong-typed value, an unknown key, or text that does not parse
// contributes nothing. A non-string update value ("photoshop_path": 7) and an unknown update key
// ("other") are discarded too, so only corel_path ends up set.
TEST(ClientSettings, SaveRewritesExactlyTheFourKeysFromAnyPreviousFile) {
  for (const char* stored : {"{\"photoshop_path\": 5, \"extra\": \"x\"}", "{not json"}) {
    TempDir dir;
    const auto file = dir.path() / "sub" / CLIENT_SETTINGS_FILE;
    fs::create_directories(file.parent_path());
    core::write_file_atomic(file, stored);
    json expected = FOUR_EMPTY;
    expected["corel_path"] = "/opt/corel/CorelDrw";
    // The returned merged object is compared with what the file holds afterwards, so the return
    // value and the disk must agree.
    const json merged =
        save_client_settings(file, {{"corel_path", "/opt/corel/CorelDrw"}, {"photoshop_path", 7}, {"other", "x"}});
    EXPECT_EQ(merged, expected);
    EXPECT_EQ(json::parse(core::read_file(file)), expected) << stored;
    // Written for people: indented, non-ASCII as it is.
    save_client_settings(file, {{"photoshop_path", "/选/ps"}});
    EXPECT_NE(core::read_file(file).find("  \"photoshop_path\": \"/选/ps\""), std::string::npos);
  }
}

// One thread per settings key saves its own key 40 times. If one save loaded the file, another
// wrote, and the first then wrote its stale copy, a key would lose its latest value, and the check
// below would catch it.
TEST(ClientSettings, ConcurrentSavesKeepEveryKey) {
  TempDir dir;
  const auto file = dir.path() / CLIENT_SETTINGS_FILE;
  std::vector<std::thread> writers;
  for (const char* key : CLIENT_SETTINGS_KEYS) {
    // file is captured by reference; every thread is joined below before it goes out of scope.
    writers.emplace_back([&file, key] {
      for (int i = 0; i < 40; ++i) save_client_settings(file, {{key, std::string(key) + std::to_string(i)}});
    });
  }
  for (auto& w : writers) w.join();
  const json stored = load_client_settings(file);
  // With i running from 0 to 39, each thread's last write is key + "39", for example
  // "corel_path39".
  for (const char* key : CLIENT_SETTINGS_KEYS) EXPECT_EQ(stored[key], std::string(key) + "39") << key;
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The dialog answer may be null, a string or an array. The first array entry wins, an empty string
// counts as cancel, a number or an object also counts as cancel, and spaces inside a path are
// kept.
TEST(SaveDialogAnswer, ReducesToOnePathOrCancel) {
  const std::pair<json, std::optional<fs::path>> cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {json::array(), std::nullopt},
      {json::array({""}), std::nullopt},
      {json::array({"/tmp/a.png"}), fs::path("/tmp/a.png")},
      {json::array({"/tmp/a.png", "/tmp/b.png"}), fs::path("/tmp/a.png")},
      {"/tmp/x y.png", fs::path("/tmp/x y.png")},
      {42, std::nullopt},
      {json::object({{"path", "/tmp/a.png"}}), std::nullopt},
  };
  for (const auto& [answer, expected] : cases) EXPECT_EQ(normalize_save_dialog_path(answer), expected) << answer;
}

// read_helper_output reduces the helper's stdout and exit status to a path, a cancel or a failure.
// One line with status 0 is a path, and blank output is a cancel. A line starting with '#' is a
// failure even at status 0, any nonzero status fails, and two lines fail.
TEST(DialogHelperOutput, PathCancelOrFailure) {
  struct Case {
    std::string output;
    int status;
    std::optional<fs::path> path;
    bool failed;
  };
  const Case cases[] = {
      {"/home/u/it's 猫.png\n", 0, fs::path("/home/u/it's 猫.png"), false},
      {"", 0, std::nullopt, false},
      {"  \n", 0, std::nullopt, false},
      {"#cannot open display\n", 1, std::nullopt, true},
      {"#odd\n", 0, std::nullopt, true},
      {"", 1, std::nullopt, true},
      {"/tmp/a.png", 1, std::nullopt, true},
      {"warning line\n/tmp/a.png\n", 0, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const auto answer = read_helper_output(c.output, c.status);
    EXPECT_EQ(answer.path, c.path) << c.output;
    EXPECT_EQ(!answer.failure.empty(), c.failed) << c.output;
  }
  // The failure text is a fixed prefix plus the helper's message capped at 200 bytes: a 501-byte
  // output leaves exactly 200 bytes after the prefix.
  EXPECT_EQ(read_helper_output("#" + std::string(500, 'x'), 1).failure.size(),
            std::string("保存对话框失败：").size() + 200);
}

// The stem is the basename after either kind of slash, with only the last extension removed. Each
// of <>:"|*? and control characters becomes '_', and surrounding spaces and dots are trimmed, with
// "处理结果" when nothing is left. Example: " . name . .png" loses ".png", then trimming " . name . "
// leaves "name".
TEST(SafeExportStem, FollowsTheNamingRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"photo.jpg", "photo"},
      {"what?.png", "what_"},
      {".....", "处理结果"},
      {"", "处理结果"},
      {"   ", "处理结果"},
      {"dir/sub\\猫 咪.webp", "猫 咪"},
      {"a<b>c:d\"e|f*g\x01.png", "a_b_c_d_e_f_g_"},
      {" . name . .png", "name"},
      {"archive.tar.gz", "archive.tar"},
      {"noext", "noext"},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(safe_export_stem(name), stem) << name;
}

// uploads is created in SetUp but out is not, so a test can check whether an operation created it.
// put returns the name so it can be used inline, and names_in sorts the names so comparisons do
// not depend on directory order.
class ResultFiles : public imaging::fixtures::ImagingTest {
 protected:
  TempDir dir;
  fs::path uploads = dir.path() / "uploads";
  fs::path out = dir.path() / "out";

  void SetUp() override { fs::create_directories(uploads); }
  std::string put(const std::string& name, const std::string& bytes) {
    core::write_file_atomic(uploads / name, bytes);
    return name;
  }
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Each item names a stored file ("filename") and a display name ("original_name"). The export name
// is the safe stem plus "_高清结果" and a lower-case extension. A name that is already taken gets _2,
// _3 and so on, including against files left by earlier calls.
TEST_F(ResultFiles, BatchExportNamesNeverCollideAndSkipsWhatIsNotAStoredResult) {
  const std::string png = encode(solid(4, 3, {10, 20, 30}), ".png");
  put("processed_a.jpg", encode(solid(4, 3, {10, 20, 30}), ".jpg"));
  put("processed_b.jpg", encode(solid(4, 3, {40, 50, 60}), ".jpg"));
  put("noext", png);
  core::write_file_atomic(dir.path() / "data.db", "not for export");
  const json twice = {{{"filename", "processed_a.jpg"}, {"original_name", "photo.jpg"}},
                      {{"filename", "processed_b.jpg"}, {"original_name", "photo.jpg"}}};

  // Both items share the original "photo.jpg", so the second one becomes "photo_高清结果_2.jpg".
  json first = copy_batch_results(twice, uploads, out);
  EXPECT_EQ(first["count"], 2);
  EXPECT_EQ(first["skipped"], 0);
  EXPECT_TRUE(first["success"]);
  EXPECT_EQ(first["error"], "");
  EXPECT_EQ(first["directory"], fs::canonical(out).string());
  EXPECT_EQ(first["files"], json({(fs::canonical(out) / "photo_高清结果.jpg").string(),
                                  (fs::canonical(out) / "photo_高清结果_2.jpg").string()}));
  EXPECT_EQ(core::read_file(out / "photo_高清结果_2.jpg"), core::read_file(uploads / "processed_b.jpg"));

  // A second call into the same folder sees the first call's two files and continues numbering at
  // 3 and 4.
  json again = copy_batch_results(twice, uploads, out);
  EXPECT_EQ(again["files"], json({(fs::canonical(out) / "photo_高清结果_3.jpg").string(),
                                  (fs::canonical(out) / "photo_高清结果_4.jpg").string()}));

  // Of six items only "noext" is exported. A path out of uploads, a missing file, an empty name,
  // "..", and a non-object are each skipped, giving count 1 and skipped 5. The stem keeps the
  // original's own "_高清结果" and gains another.
  const json odd = {{{"filename", "../data.db"}, {"original_name", "db"}},
                    {{"filename", "missing.png"}, {"original_name", "m"}},
                    {{"filename", ""}, {"original_name", "e"}},
                    {{"filename", ".."}},
                    {{"filename", "noext"}, {"original_name", "PHOTO_高清结果.PNG"}},
                    "not an object"};
  json mixed = copy_batch_results(odd, uploads, out);
  EXPECT_EQ(mixed["count"], 1);
  EXPECT_EQ(mixed["skipped"], 5);
  EXPECT_EQ(mixed["files"], json({(fs::canonical(out) / "PHOTO_高清结果_高清结果.png").string()}));
  // The traversal item must not have been copied under its display name.
  EXPECT_FALSE(fs::exists(out / "db_高清结果.db"));

  // When nothing copies, success is false with a fixed error text. fs::canonical needs an existing
  // path, so the target folder was created even though it stays empty.
  json none = copy_batch_results(json::array({{{"filename", "../data.db"}}}), uploads, dir.path() / "empty");
  EXPECT_EQ(none, json({{"success", false},
                        {"count", 0},
                        {"skipped", 1},
                        {"directory", fs::canonical(dir.path() / "empty").string()},
                        {"files", json::array()},
                        {"error", "没有可下载的结果图"}}));
}

// The existing "A_高清结果.PNG" blocks "a_高清结果.png", so taken names are compared without case. The
// long original is 120 three-byte characters (360 bytes) and has to fit in 255 bytes with the
// suffix kept. The third item, with the same long name, still gets "_2".
TEST_F(ResultFiles, BatchExportCaseFoldsTakenNamesAndCutsLongStemsOnACharacterBoundary) {
  put("r.png", encode(solid(2, 2, {1, 2, 3}), ".png"));
  fs::create_directories(out);
  core::write_file_atomic(out / "A_高清结果.PNG", "taken");
  std::string long_name;
  for (int i = 0; i < 120; ++i) long_name += "猫";  // 360 bytes
  const json items = {{{"filename", "r.png"}, {"original_name", "a.png"}},
                      {{"filename", "r.png"}, {"original_name", long_name + ".png"}},
                      {{"filename", "r.png"}, {"original_name", long_name + ".png"}}};
  json answer = copy_batch_results(items, uploads, out);
  ASSERT_EQ(answer["count"], 3);
  EXPECT_EQ(fs::path(answer["files"][0].get<std::string>()).filename(), "a_高清结果_2.png");
  const std::string second = fs::path(answer["files"][1].get<std::string>()).filename().string();
  const std::string third = fs::path(answer["files"][2].get<std::string>()).filename().string();
  EXPECT_LE(second.size(), 255u);
  // A plain byte cut at 255 could split a three-byte character; this check fails if that happens.
  EXPECT_TRUE(core::is_valid_utf8(second));
  EXPECT_TRUE(second.ends_with("猫_高清结果.png")) << second;
  EXPECT_TRUE(third.ends_with("猫_高清结果_2.png")) << third;
  EXPECT_TRUE(fs::is_regular_file(out / third));
}

TEST_F(ResultFiles, BatchExportWritesTheChosenFormatUnderItsExtension) {
  put("r.png", encode(solid(5, 4, {200, 10, 10, 128}), ".png"));
  // The exported file must carry the chosen format's extension and really be encoded in it, not
  // just renamed.
  const auto webp = output_choice("webp", 80);
  json answer =
      copy_batch_results(json::array({{{"filename", "r.png"}, {"original_name", "cat.png"}}}), uploads, out, webp);
  ASSERT_EQ(answer["count"], 1);
  const fs::path written = answer["files"][0].get<std::string>();
  EXPECT_EQ(written.filename(), "cat_高清结果.webp");
  const std::string bytes = core::read_file(written);  // the image reads from it lazily
  const auto image = imaging::open_image(bytes);
  EXPECT_EQ(imaging::source_format(image), "WEBP");
  EXPECT_EQ(image.width(), 5);
}

// Every one of these names throws InvalidValueError: empty, a dot entry, a name with either
// separator, an absolute path, or a name with a newline. out staying absent shows the refusal
// comes before any folder is created.
TEST_F(ResultFiles, SaveRefusesEveryNameThatIsNotABareStoredName) {
  put("ok.png", encode(solid(2, 2, {1, 2, 3}), ".png"));
  for (const char* bad : {"", ".", "..", "../ok.png", "sub/ok.png", "sub\\ok.png", "/etc/passwd", "ok\n.png"}) {
    EXPECT_THROW(save_result_to_path(bad, out / "x.png", uploads, "http://127.0.0.1:1"), core::InvalidValueError)
        << bad;
  }
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(ResultFiles, SaveCopiesWithTimesOrConvertsToTheChosenFormat) {
  put("processed_1.png", encode(solid(6, 4, {0, 0, 255, 0}), ".png"));
  const struct timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  // Both access and modification times are set to 1'000'000'000 seconds, so the check below proves
  // a plain copy keeps the source's modification time.
  ASSERT_EQ(::utimensat(AT_FDCWD, (uploads / "processed_1.png").c_str(), old_times, 0), 0);

  // The missing "deep" folder is created for the target. The empty base URL is enough because the
  // stored file is in uploads.
  const fs::path copy = save_result_to_path("processed_1.png", out / "deep" / "a.png", uploads, "");
  EXPECT_EQ(copy, out / "deep" / "a.png");
  EXPECT_EQ(core::read_file(copy), core::read_file(uploads / "processed_1.png"));
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);

  // JPEG: the transparent picture comes out white.
  const fs::path jpeg = save_result_to_path("processed_1.png", out / "a.jpg", uploads, "", output_choice("jpeg", 90));
  const std::string bytes = core::read_file(jpeg);  // the image reads from it lazily
  const auto image = imaging::open_image(bytes);
  EXPECT_EQ(imaging::source_format(image), "JPEG");
  // The source is fully transparent blue (0,0,255,0). Red above 250 shows flattening onto white;
  // keeping the blue would leave red near 0.
  EXPECT_GT(image.getpoint(1, 1)[0], 250);
  EXPECT_GT(image.getpoint(1, 1)[2], 250);
  // Already in the chosen format: the very bytes.
  const fs::path same = save_result_to_path("processed_1.png", out / "b.png", uploads, "", output_choice("png", {}));
  EXPECT_EQ(core::read_file(same), core::read_file(uploads / "processed_1.png"));
  // gif is not an accepted output format.
  EXPECT_THROW(output_choice("gif", {}), core::InvalidValueError);
}

// A stored name not found in uploads is fetched from base + "/uploads/" + name. A 401 becomes
// NotFoundError whose message contains "拒绝", no target file is written, and out ends up holding
// only r.png.
TEST_F(ResultFiles, ResultOutsideTheUploadsFolderIsFetchedAndARefusalIsSaidPlainly) {
  const std::string png = encode(solid(3, 3, {9, 9, 9}), ".png");
  auto server = std::make_unique<httplib::Server>();
  server->Get("/uploads/remote.png",
              [&](const httplib::Request&, httplib::Response& res) { res.set_content(png, "image/png"); });
  server->Get("/uploads/locked.png", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("{\"error\":\"请先登录\"}", "application/json");
  });
  fakes::LoopbackServer loopback;
  ASSERT_TRUE(loopback.start(std::move(server)));
  const std::string base = "http://127.0.0.1:" + std::to_string(loopback.port());

  EXPECT_EQ(core::read_file(save_result_to_path("remote.png", out / "r.png", uploads, base)), png);
  try {
    save_result_to_path("locked.png", out / "l.png", uploads, base);
    FAIL() << "a refused fetch saved something";
  } catch (const core::NotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find("拒绝"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(out / "l.png"));
  EXPECT_EQ(names_in(out), std::vector<std::string>{"r.png"});
}

// The page's basename is kept, with '?' and control characters dropped rather than replaced, and
// its extension is replaced by the chosen format's. A nullptr format keeps the page's extension.
// An empty or all-dot page name falls back to the stored name, and "a\x01\x7fb" has no extension
// to change, giving "ab".
TEST(ProposedSaveName, KeepsThePagesNameInTheChosenFormat) {
  const auto* jpeg = output_choice("jpeg", {})->format;
  EXPECT_EQ(proposed_save_name("photo_超清放大_4x.png", "processed_1.png", jpeg), "photo_超清放大_4x.jpg");
  EXPECT_EQ(proposed_save_name("../x/猫?.webp", "processed_1.png", nullptr), "猫.webp");
  EXPECT_EQ(proposed_save_name("", "processed_1.png", jpeg), "processed_1.jpg");
  EXPECT_EQ(proposed_save_name("...", "processed_1.png", nullptr), "processed_1.png");
  EXPECT_EQ(proposed_save_name("a\x01\x7f"
                               "b",
                               "p.png", nullptr),
            "ab");
}

}  // namespace
}  // namespace lumidrel::desktop
