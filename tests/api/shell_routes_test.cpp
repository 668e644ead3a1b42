/*
 * Tests the shell routes in process: the tool catalogue, the sign-in status, the rendered start
 * page with its nonce and asset stamp, the tutorial lookup and decoding, and static file serving.
 * The fixture resolves every path inside a temporary folder from an empty environment. It writes
 * the page template before the routes are registered, and answers account statuses from a map the
 * tests fill. Free-standing tests call the template renderer, the asset stamp and the tutorial
 * decoder directly.
 */
#include "api/shell_routes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "api/frame/app.hpp"
#include "config/config.hpp"
#include "support/api_client.hpp"
#include "support/env_map.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::api {
namespace {

namespace fs = std::filesystem;
namespace config = lumidrel::config;
using json = nlohmann::json;

// Creates the parent folders first, so tests can write straight into nested template and static
// paths.
void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Sets both the access and the modification time to t, the times the asset stamp reads.
void set_mtime(const fs::path& p, time_t t) {
  struct utimbuf times {
    t, t
  };
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

class ShellRoutesTest : public ::testing::Test {
 protected:
  // The template mixes spaced and unspaced placeholders, so PageRendersNonceVersionAndStamp checks
  // both forms.
  ShellRoutesTest() {
    paths = config::resolve_paths(dir.path(), lumidrel::testing::EnvMap());
    // The settings' tutorial path points into a legacy folder that is never written, so that
    // candidate is missing unless a test creates it.
    settings.tutorial_file_path = (dir.path() / "legacy" / "tutorial.txt").string();
    write(paths.templates_dir / "index.html",
          "<title>{{ app_name }}</title><meta name=n content=\"{{nonce}}\">v={{ version }}&s={{ static_version }}");
    // The status lookup answers nothing for any account not in the map.
    register_shell_routes(app, {paths, settings, [this](const std::string& account) -> std::optional<std::string> {
                                  auto it = statuses.find(account);
                                  if (it == statuses.end()) return std::nullopt;
                                  return it->second;
                                }});
  }

  lumidrel::testing::Reply get(const std::string& path) { return client.get(path).send(); }

  lumidrel::testing::TempDir dir;
  config::Paths paths;
  config::Settings settings;
  std::map<std::string, std::string> statuses;
  ApiApp app{FrameOptions{5000, "secret", {}}};
  lumidrel::testing::ApiClient client{app};
};

// The catalogue must hold exactly these six keys, each with only the four fields name, scale, icon
// and desc.
TEST_F(ShellRoutesTest, ToolsAreTheSixToolsWithExactlyFourFields) {
  auto res = get("/api/tools");
  ASSERT_EQ(res.status, 200);
  auto tools = json::parse(res.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : tools.items()) {
    keys.push_back(k);
    EXPECT_EQ(v.size(), 4u) << k;
    for (const char* f : {"name", "scale", "icon", "desc"}) EXPECT_TRUE(v.contains(f)) << k << " " << f;
  }
  // The vector is compared in order, so the keys must come out sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"cartoon_upscale", "hd_backup", "old_photo_restore", "portrait_hd",
                                            "rh_ai_image", "ultra_upscale"}));
  EXPECT_EQ(tools["ultra_upscale"]["name"], "超清放大（优先使用）");
  EXPECT_EQ(tools["cartoon_upscale"]["scale"], 4);
  // Sorted keys and escaped non-ASCII text, byte for byte.
  EXPECT_EQ(res.body.rfind(R"({"cartoon_upscale":{"desc":"\u9002)", 0), 0u);
}

// With no session the body is exactly this, with no other fields.
TEST_F(ShellRoutesTest, StatusWithoutSessionIsExactlyVerifiedFalse) {
  auto res = get("/api/status");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"verified":false})");
}

TEST_F(ShellRoutesTest, StatusForSignedInAccountsAndFrozenOnes) {
  statuses["alice"] = "active";
  statuses["bob"] = "frozen";
  client.signed_in("alice");
  EXPECT_EQ(get("/api/status").json(), json({{"verified", true}, {"user_account", "alice"}}));
  // An account without a row still counts as verified.
  client.signed_in("ghost");
  EXPECT_EQ(get("/api/status").status, 200);

  // A frozen account is refused with 403, and its whole session cookie is expired through
  // Max-Age=0.
  client.signed_in("bob");
  auto res = get("/api/status");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.json(), json({{"verified", false}, {"error", "账号已被冻结"}}));
  auto set_cookie = res.header("Set-Cookie");
  EXPECT_NE(set_cookie.find("Max-Age=0"), std::string::npos) << "the whole session is cleared";
}

// Only these two assets exist, so the stamp is the newer of their times, 1700000123.
TEST_F(ShellRoutesTest, PageRendersNonceVersionAndStamp) {
  write(paths.static_dir / "js/main.js", "x");
  write(paths.static_dir / "css/style.css", "x");
  set_mtime(paths.static_dir / "js/main.js", 1700000000);
  set_mtime(paths.static_dir / "css/style.css", 1700000123);
  auto res = get("/");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
  // The page is filled with the app name, the app's own nonce, the version and the stamp.
  EXPECT_EQ(res.body, "<title>Quorvane</title><meta name=n content=\"" + app.app_nonce() + "\">v=2.6.1&s=1700000123");
}

// With no assets the stamp is "0". other.js is newer but ignored, and a folder named style.css is
// not counted, so img2img-workspace.js alone sets the stamp.
TEST(AssetStamp, NewestOfTheThreeAssetsOrZero) {
  lumidrel::testing::TempDir dir;
  EXPECT_EQ(static_asset_version(dir.path()), "0");
  write(dir.path() / "js/img2img-workspace.js", "x");
  set_mtime(dir.path() / "js/img2img-workspace.js", 1600000000);
  write(dir.path() / "js/other.js", "x");  // not one of the stamped assets
  set_mtime(dir.path() / "js/other.js", 1800000000);
  fs::create_directories(dir.path() / "css/style.css");  // a folder is not a regular file
  EXPECT_EQ(static_asset_version(dir.path()), "1600000000");
}

TEST(RenderTemplate, EscapesValuesAndDropsUnknownNames) {
  // Values are HTML-escaped, with the double quote as &#34; and the single quote as &#39;. Unknown
  // names render as nothing, and an unclosed "{{" is kept as text.
  EXPECT_EQ(render_template("<a>{{ x }}|{{y}}|{{ unknown }}|{{", {{"x", "<&\"'>"}, {"y", "ok"}}),
            "<a>&lt;&amp;&#34;&#39;&gt;|ok||{{");
}

TEST_F(ShellRoutesTest, TutorialNeedsLoginAndReportsMissingFile) {
  // The 401 body is compared byte for byte, with its keys sorted and its non-ASCII text escaped.
  auto res = get("/api/tutorial");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, R"({"code":"NO_LOGIN","error":"\u8bf7\u5148\u767b\u5f55"})");
  client.signed_in("alice");
  res = get("/api/tutorial");
  // Signed in, but no candidate place holds a tutorial file.
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.json(), json({{"success", false}, {"error", "未找到使用教程文件"}}));
}

TEST_F(ShellRoutesTest, TutorialDecodesGbkAndFallsBackToReplacement) {
  // "使用教程" in GBK.
  write(paths.base_dir / "使用教程.txt", "\xCA\xB9\xD3\xC3\xBD\xCC\xB3\xCC");
  client.signed_in("alice");
  auto res = get("/api/tutorial");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.json(), json({{"success", true}, {"content", "使用教程"}}));

  // A UTF-8 byte order mark is dropped. Here each of the two undecodable bytes becomes the
  // replacement character U+FFFD.
  EXPECT_EQ(decode_tutorial_text("\xEF\xBB\xBFhello"), "hello");
  EXPECT_EQ(decode_tutorial_text("a\x80\xFF"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Default order is the resource folder's file, then the settings path.
TEST_F(ShellRoutesTest, TutorialCandidatesFollowTheOrderWithoutDuplicates) {
  auto candidates = tutorial_candidates(paths, settings);
  ASSERT_EQ(candidates.size(), 2u) << "resource and base folder are the same here";
  EXPECT_EQ(candidates[0], paths.resource_dir / "使用教程.txt");
  EXPECT_EQ(candidates[1], fs::path(settings.tutorial_file_path));

  // When the environment's path names the same file as the resource candidate, that file appears
  // only once.
  settings.tutorial_from_env = true;
  settings.tutorial_file_path = (paths.base_dir / "使用教程.txt").string();
  candidates = tutorial_candidates(paths, settings);
  ASSERT_EQ(candidates.size(), 1u);

  // The environment's file is read before the one in the resource folder.
  settings.tutorial_file_path = (dir.path() / "env.txt").string();
  write(dir.path() / "env.txt", "from env");
  write(paths.resource_dir / "使用教程.txt", "from resources");
  client.signed_in("alice");
  auto res = get("/api/tutorial");
  EXPECT_EQ(res.json()["content"], "from env");
}

// Files are served only from inside the static folder.
TEST_F(ShellRoutesTest, StaticFilesStayInsideTheStaticFolder) {
  write(paths.static_dir / "css/style.css", "body{}");
  write(paths.base_dir / "secret.txt", "no");
  auto res = get("/static/css/style.css");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "body{}");
  EXPECT_EQ(res.header("Content-Type"), "text/css; charset=utf-8");
  // Paths that climb out with .. and missing files all answer 404.
  for (const char* p : {"/static/../secret.txt", "/static/css/../../secret.txt", "/static/missing.js"})
    EXPECT_EQ(get(p).status, 404) << p;
  // A link inside the static folder that points outside it is also refused.
  fs::create_symlink(paths.base_dir / "secret.txt", paths.static_dir / "link.txt");
  EXPECT_EQ(get("/static/link.txt").status, 404);
}

}  // namespace
}  // namespace lumidrel::api
