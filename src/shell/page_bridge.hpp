#pragma once
// The page bridge `JsApi`: what the page in the desktop window asks of the
// launcher that HTTP cannot give it (the clipboard, save dialogs, folders,
// the system browser). This unit holds the rules of each method and knows no
// toolkit: the dialogs, the clipboard and the browser come in as functions,
// so the rules are tested without a display and the window wires the real
// ones.
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/clipboard_import.hpp"
#include "desktop/result_output.hpp"

namespace lumidrel::shell {

// What one dialog did: the user chose a path, cancelled, or the dialog could
// not be shown at all (then the next kind is tried).
struct DialogOutcome {
  enum class Kind { chosen, cancelled, failed };
  Kind kind = Kind::cancelled;
  std::filesystem::path path;
  std::string failure;
  static DialogOutcome chosen(std::filesystem::path p) { return {Kind::chosen, std::move(p), {}}; }
  static DialogOutcome cancelled() { return {}; }
  static DialogOutcome failed(std::string why) { return {Kind::failed, {}, std::move(why)}; }
};

using SaveDialogFn = std::function<DialogOutcome(const std::string& proposed_name)>;
using FolderDialogFn = std::function<DialogOutcome()>;

struct BridgeDeps {
  std::filesystem::path upload_dir;
  std::string base_url;  // the local service, for results the launcher cannot see
  // Save dialogs in the order they are tried; the first that can be shown
  // decides.
  std::vector<SaveDialogFn> save_dialogs;
  FolderDialogFn folder_dialog;
  desktop::ClipboardReader clipboard;
  // Opens an address in the system's browser; false when none could start.
  std::function<bool(const std::string& url)> open_in_browser;
};

inline constexpr const char* USER_CANCELLED = "用户取消";

// The middle-click poller's memory of the button: each reading of the
// button's state answers the page script to run, only on a change (press:
// "_nativePanStart", release: "_nativePanStop"), so a held button starts one
// pan however long it is held.
class MiddleButtonEdges {
 public:
  static constexpr const char* PAN_START = "if(window._nativePanStart)_nativePanStart()";
  static constexpr const char* PAN_STOP = "if(window._nativePanStop)_nativePanStop()";
  const char* next(bool down) {
    if (down == down_) return nullptr;
    down_ = down;
    return down ? PAN_START : PAN_STOP;
  }

 private:
  bool down_ = false;
};

class JsApi {
 public:
  explicit JsApi(BridgeDeps deps) : deps_(std::move(deps)) {}

  // The methods the page calls, by name, with the page's arguments (a list);
  // answers what the page receives. Throws only for an unknown method or
  // arguments of the wrong kind (std::invalid_argument); every other failure
  // is in the answer as the method defines it.
  nlohmann::json call(std::string_view method, const nlohmann::json& args) const;

  nlohmann::json import_clipboard_uploads() const;
  nlohmann::json open_external_url(const std::string& url, const std::string& title) const;
  nlohmann::json save_batch_files(const nlohmann::json& items,
                                  const std::optional<desktop::OutputChoice>& choice) const;
  // The path saved to; nullopt when the user cancelled or no dialog could be
  // shown. The name is checked before any dialog opens; a refused name or a
  // failed save throws core::AppError / std::system_error.
  std::optional<std::filesystem::path> save_file(const std::string& filename, const std::string& proposed,
                                                 const std::optional<desktop::OutputChoice>& choice) const;
  nlohmann::json direct_download(const std::string& filename, const std::string& proposed,
                                 const std::optional<desktop::OutputChoice>& choice) const;

 private:
  BridgeDeps deps_;
};

}  // namespace lumidrel::shell
