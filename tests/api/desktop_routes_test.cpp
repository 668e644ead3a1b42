// The editor settings routes on a fake Wine prefix tree.
#include "api/desktop_routes.hpp"

#include <gtest/gtest.h>

#include "api/frame/app.hpp"
#include "core/files.hpp"
#include "desktop/client_settings.hpp"
#include "support/api_client.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::api {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Each test gets a fresh temporary directory holding a fake Wine prefix, the settings file path
// and an API app with the desktop routes registered on it.
class DesktopRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The routes receive the settings file path and the shared editor cache, and the client signs
    // in so its requests pass the auth check.
    register_desktop_routes(app, {settings(), editors});
    client.signed_in("ann");
  }
  fs::path settings() const { return dir.path() / desktop::CLIENT_SETTINGS_FILE; }
  fs::path detected() const {
    return dir.path() / "wine" / "drive_c" / "Program Files" / "Adobe" / "Adobe Photoshop 2024" / "Photoshop.exe";
  }
  // Writes a one-byte file with the given mode; the default 0644 has no execute bit.
  void make(const fs::path& p, unsigned mode = 0644) {
    fs::create_directories(p.parent_path());
    core::write_file_atomic(p, "x", mode);
  }

  lumidrel::testing::TempDir dir;
  // Members initialise in declaration order, so dir must come before editors, whose search places
  // all point under dir.path().
  desktop::EditorPathCache editors{
      desktop::EditorSearchPlaces{{dir.path() / "wine"}, {dir.path() / "apps"}, "", dir.path() / "proc"}};
  ApiApp app{FrameOptions{5000, "secret", {}}};
  lumidrel::testing::ApiClient client{app};
};

TEST_F(DesktopRoutesTest, ViewShowsDetectedPathsAndStoresThemAsCaches) {
  make(detected());
  const auto r = client.get("/api/settings").send();
  ASSERT_EQ(r.status, 200) << r.body;
  const json view = r.json();
  // No path has been stored, so photoshop_path is empty, the effective path falls back to the
  // detected one, and photoshop_path_exists stays false.
  EXPECT_EQ(view["photoshop_path"], "");
  EXPECT_EQ(view["photoshop_path_effective"], detected().string());
  EXPECT_EQ(view["photoshop_path_exists"], false);
  EXPECT_EQ(view["detected_photoshop_paths"], json::array({detected().string()}));
  EXPECT_EQ(view["detected_corel_paths"], json::array());
  EXPECT_EQ(view["corel_path_effective"], "");
  // A plain GET also writes the detected path into the settings file as photoshop_path_cache.
  EXPECT_EQ(desktop::load_client_settings(settings())["photoshop_path_cache"], detected().string());
}

TEST_F(DesktopRoutesTest, QuotedPathIsStoredUnquotedAndEmptyClearsIt) {
  make(detected());
  const fs::path mine = dir.path() / "my ps" / "Photoshop.exe";
  make(mine);
  // Surrounding spaces and quotes are expected to be stripped; this .exe file has mode 0644 yet is
  // accepted, unlike the extensionless file with the same mode below.
  auto r = client.post("/api/settings").json({{"photoshop_path", "  \"" + mine.string() + "\" "}}).send();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["photoshop_path"], mine.string());
  EXPECT_EQ(r.json()["photoshop_path_effective"], mine.string());
  EXPECT_EQ(r.json()["photoshop_path_exists"], true);
  EXPECT_EQ(desktop::load_client_settings(settings())["photoshop_path"], mine.string());

  // Storing an empty string clears the setting, so the effective path reverts to the detected one.
  r = client.post("/api/settings").json({{"photoshop_path", ""}}).send();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["photoshop_path"], "");
  EXPECT_EQ(r.json()["photoshop_path_effective"], detected().string());
}

TEST_F(DesktopRoutesTest, RefusedChangesLeaveTheSettingsAlone) {
  const fs::path not_executable = dir.path() / "bin" / "photoshop";
  make(not_executable, 0644);
  // A directory whose name ends in .exe is expected to be reported with the missing-path error.
  fs::create_directories(dir.path() / "folder.exe");
  struct Case {
    json body;
    std::string error;
  };
  const Case cases[] = {
      {json::array({1}), "请求数据无效"},
      {{{"corel_path", (dir.path() / "gone.exe").string()}}, "该路径不存在：" + (dir.path() / "gone.exe").string()},
      {{{"corel_path", (dir.path() / "folder.exe").string()}}, "该路径不存在：" + (dir.path() / "folder.exe").string()},
      {{{"photoshop_path", not_executable.string()}}, "该文件不是可启动的程序：" + not_executable.string()},
  };
  for (const auto& c : cases) {
    const auto r = client.post("/api/settings").json(c.body).send();
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.json()["error"], c.error);
  }
  // No refusal may create the settings file, and a later GET must still succeed.
  EXPECT_FALSE(fs::exists(settings()));
  EXPECT_EQ(client.get("/api/settings").send().status, 200);
}

TEST_F(DesktopRoutesTest, SignedOutIsRefused) {
  // This second client never signs in, so the same route answers 401.
  lumidrel::testing::ApiClient stranger{app};
  EXPECT_EQ(stranger.get("/api/settings").send().status, 401);
}

}  // namespace
}  // namespace lumidrel::api
