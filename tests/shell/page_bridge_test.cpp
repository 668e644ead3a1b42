// The page bridge's rules with scripted dialogs, clipboard and browser: the
// order of the save dialogs, cancels, refused names and the replies.
#include "shell/page_bridge.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "imaging/image_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::shell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using imaging::fixtures::encode;
using imaging::fixtures::solid;

// The fixture logs every dialog that opens and every address sent to the browser, so tests can
// check what the bridge asked for; answers scripts what each save dialog returns.
class PageBridge : public imaging::fixtures::ImagingTest {
 protected:
  testing::TempDir dir;
  fs::path uploads = dir.path() / "uploads";
  std::vector<std::string> shown;      // "<dialog>:<proposed name>" in the order they opened
  std::vector<DialogOutcome> answers;  // one per dialog kind
  // This defaults to a cancel, so a test that never sets it sees the batch save cancelled.
  DialogOutcome folder = DialogOutcome::cancelled();
  std::vector<std::string> opened_urls;

  void SetUp() override {
    fs::create_directories(uploads);
    // One real PNG in the uploads folder gives the bridge a known, allowed name to save, and the
    // 4x4 solid image keeps encoding cheap.
    core::write_file_atomic(uploads / "processed_1.png", encode(solid(4, 4, {1, 2, 3}), ".png"));
  }
  // Each call builds a fresh JsApi from the current answers, so changes to answers between calls
  // take effect on the next bridge(). Save dialog i is pushed at position i, so the logged index
  // tells which dialog kind opened.
  JsApi bridge() {
    // The remaining members start empty and are filled in below.
    BridgeDeps deps{uploads, "http://127.0.0.1:1", {}, {}, {}, {}};
    for (std::size_t i = 0; i < answers.size(); ++i) {
      // Capturing i by value makes each lambda answer its own slot; the logged name is the one the
      // bridge proposed, not the one chosen.
      deps.save_dialogs.push_back([this, i](const std::string& proposed) {
        shown.push_back(std::to_string(i) + ":" + proposed);
        return answers[i];
      });
    }
    deps.folder_dialog = [this] { return folder; };
    // The clipboard is always empty, so clipboard import must report that it found nothing.
    deps.clipboard = [] { return desktop::ClipboardContent{}; };
    deps.open_in_browser = [this](const std::string& url) {
      opened_urls.push_back(url);
      // Returning true lets the test see the reply the bridge builds once a browser has opened.
      return true;
    };
    return JsApi(std::move(deps));
  }
};

TEST_F(PageBridge, SaveDialogsAreTriedInOrderAndTheFirstShownDecides) {
  const fs::path target = dir.path() / "out" / "a.jpg";
  struct Case {
    const char* label;
    std::vector<DialogOutcome> answers;
    std::vector<std::string> shown;
    bool saved;
  };
  // In every case the proposal is cat.jpg, though the page sent cat.png with format jpeg, so the
  // proposed name follows the requested format. A cancel stops at the first dialog, a failure
  // moves on to the next one, and an empty chosen path counts as a cancel and opens no further
  // dialog.
  const Case cases[] = {
      {"cancel at once", {DialogOutcome::cancelled(), DialogOutcome::chosen(target)}, {"0:cat.jpg"}, false},
      {"first fails",
       {DialogOutcome::failed("no display"), DialogOutcome::chosen(target)},
       {"0:cat.jpg", "1:cat.jpg"},
       true},
      {"all fail", {DialogOutcome::failed("a"), DialogOutcome::failed("b")}, {"0:cat.jpg", "1:cat.jpg"}, false},
      {"empty path", {DialogOutcome::chosen(""), DialogOutcome::chosen(target)}, {"0:cat.jpg"}, false},
  };
  for (const auto& c : cases) {
    answers = c.answers;
    shown.clear();
    // Removing the target first means the not-saved check proves that this case wrote nothing.
    fs::remove(target);
    const json reply =
        bridge().call("direct_download", json::array({"processed_1.png", {{"name", "cat.png"}, {"format", "jpeg"}}}));
    EXPECT_EQ(shown, c.shown) << c.label;
    if (c.saved) {
      EXPECT_EQ(reply, json({{"success", true}, {"path", target.string()}})) << c.label;
      const std::string bytes = core::read_file(target);
      // This checks that the saved bytes were re-encoded as JPEG, not copied from the PNG.
      EXPECT_EQ(imaging::source_format(imaging::open_image(bytes)), "JPEG");
    } else {
      // Cancels, failed dialogs and empty paths all get the same cancel error.
      EXPECT_EQ(reply, json({{"success", false}, {"error", "用户取消"}})) << c.label;
      EXPECT_FALSE(fs::exists(target)) << c.label;
    }
    // save_file answers the path as text, or nothing.
    shown.clear();
    // This is a fresh bridge with the same answers and no options; only the reply is checked,
    // since shown is cleared but not compared here.
    const json plain = bridge().call("save_file", json::array({"processed_1.png"}));
    // The reply is null json when nothing was saved and the path string when something was.
    EXPECT_EQ(plain, c.saved ? json(target.string()) : json()) << c.label;
  }
}

TEST_F(PageBridge, ARefusedNameOpensNoDialog) {
  answers = {DialogOutcome::chosen(dir.path() / "x.png")};
  // Parent traversal, a subfolder, an empty name and ".." are all refused before any dialog opens:
  // save_file throws, while direct_download answers with success false.
  for (const char* bad : {"../data.db", "sub/processed_1.png", "", ".."}) {
    EXPECT_THROW(bridge().call("save_file", json::array({bad})), core::InvalidValueError) << bad;
    EXPECT_EQ(bridge().call("direct_download", json::array({bad}))["success"], false) << bad;
  }
  // This runs after all eight calls, so it shows that no refused name reached a dialog.
  EXPECT_TRUE(shown.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "x.png"));
}

TEST_F(PageBridge, BatchSaveCancelledFailedAndDone) {
  const json items = json::array({{{"filename", "processed_1.png"}, {"original_name", "cat.png"}}});
  folder = DialogOutcome::cancelled();
  // A cancel carries canceled: true, while a failure carries only the dialog's own error message.
  EXPECT_EQ(bridge().call("save_batch_files", json::array({items})),
            json({{"success", false}, {"canceled", true}, {"error", "用户取消"}}));
  folder = DialogOutcome::failed("无法打开文件夹选择框");
  EXPECT_EQ(bridge().call("save_batch_files", json::array({items})),
            json({{"success", false}, {"error", "无法打开文件夹选择框"}}));
  folder = DialogOutcome::chosen(dir.path() / "export");
  const json done = bridge().call("save_batch_files", json::array({items, {{"format", "webp"}, {"quality", 80}}}));
  EXPECT_EQ(done["count"], 1);
  // The exported name is the original stem plus a suffix and the requested extension, placed under
  // the canonical export folder, so cat.png with webp becomes cat_高清结果.webp.
  EXPECT_EQ(done["files"], json::array({(fs::canonical(dir.path() / "export") / "cat_高清结果.webp").string()}));
  // gif is not an accepted format, so the whole batch fails.
  EXPECT_EQ(bridge().call("save_batch_files", json::array({items, {{"format", "gif"}}}))["success"], false);
}

TEST_F(PageBridge, ExternalAddressesOpenInTheSystemBrowserOnlyWhenTheyAreWebAddresses) {
  // Without a webview, a web address is handed to the system browser and the reply says so.
  const json web = bridge().call("open_external_url", json::array({"https://example.com/a"}));
  EXPECT_EQ(web["code"], "WEBVIEW_UNAVAILABLE");
  EXPECT_EQ(web["opened_in_browser"], true);
  // The file: address is refused and never reaches the browser, as shown by opened_urls holding
  // only the https address.
  const json local = bridge().call("open_external_url", json::array({"file:///etc/passwd", "x"}));
  EXPECT_EQ(local["success"], false);
  EXPECT_EQ(opened_urls, std::vector<std::string>{"https://example.com/a"});
  EXPECT_EQ(bridge().call("import_clipboard_uploads", json::array())["error"], "剪贴板中没有图片、文件或文件夹");
  // An unknown method name throws instead of answering.
  EXPECT_THROW(bridge().call("eval", json::array()), std::invalid_argument);
}

TEST(MiddleButton, AHeldButtonStartsOnePanAndItsReleaseEndsIt) {
  MiddleButtonEdges edges;
  std::vector<std::string> calls;
  // A second of readings every 50 ms with the button held, then released.
  std::vector<bool> readings(3, false);
  // The readings are 3 up, 20 down (one second at 50 ms), 5 up, then a single down reading
  // followed by an up.
  readings.insert(readings.end(), 20, true);
  readings.insert(readings.end(), 5, false);
  readings.insert(readings.end(), {true, false});  // a short click
  for (bool down : readings) {
    // next returns a script only on an edge: PAN_START on a press, PAN_STOP on a release, and
    // nullptr on every other reading.
    if (const char* script = edges.next(down)) calls.push_back(script);
  }
  // Even the one-reading click gives a full start and stop pair.
  EXPECT_EQ(calls, (std::vector<std::string>{MiddleButtonEdges::PAN_START, MiddleButtonEdges::PAN_STOP,
                                             MiddleButtonEdges::PAN_START, MiddleButtonEdges::PAN_STOP}));
}

}  // namespace
}  // namespace lumidrel::shell
