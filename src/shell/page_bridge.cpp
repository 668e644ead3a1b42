/*
 * Dispatches the page's bridge calls by method name to JsApi's handlers, which combine the
 * dialogs, browser opener and clipboard in deps_ with the desktop save and export helpers.
 * Arguments arrive as a JSON array: a missing one reads as null, and text arguments must be
 * strings or null. Most handlers turn failures into {success: false, error} objects, but save_file
 * lets exceptions through, so call decides for each method whether to catch them.
 */
#include "shell/page_bridge.hpp"

#include <stdexcept>

#include "core/errors.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"
#include "desktop/save_export.hpp"

namespace lumidrel::shell {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

const json& arg(const json& args, std::size_t i) {
  // A shared static null, so a non-array args or an index out of range still returns a reference
  // that stays valid.
  static const json none;
  return args.is_array() && i < args.size() ? args[i] : none;
}

std::string text_arg(const json& args, std::size_t i) {
  const json& v = arg(args, i);
  // Null, which an absent argument also gives, reads as empty text; any other non-string throws,
  // and only the two methods with their own catch turn that into an error object.
  if (v.is_null()) return {};
  if (!v.is_string()) throw std::invalid_argument("参数无效");
  return v.get<std::string>();
}

// The page's output options {name, format, quality} for a save or export.
struct OutputAsked {
  std::string name;
  std::optional<desktop::OutputChoice> choice;
};

OutputAsked output_asked(const json& options) {
  OutputAsked asked;
  // Options that are not an object (absent, null) give an empty name and no choice.
  if (!options.is_object()) return asked;
  asked.name = core::text_member(options, "name");
  std::optional<double> quality;
  // A quality that is not a number is left absent rather than rejected.
  if (auto it = options.find("quality"); it != options.end() && it->is_number()) quality = it->get<double>();
  asked.choice = desktop::output_choice(core::text_member(options, "format"), quality);
  return asked;
}

}  // namespace

json JsApi::call(std::string_view method, const json& args) const {
  if (method == "import_clipboard_uploads") return import_clipboard_uploads();
  if (method == "open_external_url") {
    std::string title = text_arg(args, 1);
    // An empty or missing title becomes "网页".
    return open_external_url(text_arg(args, 0), title.empty() ? "网页" : title);
  }
  if (method == "save_batch_files") {
    try {
      // Only the choice from the output options is used; a batch takes no proposed name.
      return save_batch_files(arg(args, 0), output_asked(arg(args, 1)).choice);
    } catch (const std::exception& e) {
      return {{"success", false}, {"error", e.what()}};
    }
  }
  if (method == "save_file") {
    const auto asked = output_asked(arg(args, 1));
    // Unlike its neighbours this has no catch, so a refused name or a failed copy reaches the
    // caller of call as an exception; a cancel gives JSON null.
    const auto saved = save_file(text_arg(args, 0), asked.name, asked.choice);
    return saved ? json(saved->string()) : json();
  }
  if (method == "direct_download") {
    try {
      const auto asked = output_asked(arg(args, 1));
      return direct_download(text_arg(args, 0), asked.name, asked.choice);
    } catch (const std::exception& e) {
      return {{"success", false}, {"error", e.what()}};
    }
  }
  // An unknown method throws rather than returning an error object.
  throw std::invalid_argument("未知的桥接方法");
}

json JsApi::import_clipboard_uploads() const {
  try {
    return desktop::import_clipboard_content(deps_.upload_dir, deps_.clipboard).to_json();
  } catch (const std::exception& e) {
    // The uploads folder could not be made or a file not written.
    return {{"success", false}, {"source", "empty"}, {"items", json::array()}, {"skipped", 0}, {"error", e.what()}};
  }
}

json JsApi::open_external_url(const std::string& url, const std::string& title) const {
  (void)title;  // for the embedded window, which this build does not have yet
  const std::string lower = core::to_lower_ascii(url.substr(0, 8));
  if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    return {{"success", false}, {"error", "网址无效"}, {"code", "INVALID_URL"}};
  // The result always carries success false with WEBVIEW_UNAVAILABLE; opened_in_browser says
  // whether the fallback opener worked, and a missing opener counts as not opened.
  const bool opened = deps_.open_in_browser && deps_.open_in_browser(url);
  return {{"success", false},
          {"code", "WEBVIEW_UNAVAILABLE"},
          {"opened_in_browser", opened},
          {"error",
           opened ? "内嵌浏览器窗口暂不可用，已在系统浏览器中打开" : "内嵌浏览器窗口暂不可用，也无法打开系统浏览器"}};
}

json JsApi::save_batch_files(const json& items, const std::optional<desktop::OutputChoice>& choice) const {
  if (!deps_.folder_dialog) return {{"success", false}, {"error", "无法打开文件夹选择框"}};
  const DialogOutcome picked = deps_.folder_dialog();
  if (picked.kind == DialogOutcome::Kind::failed) return {{"success", false}, {"error", picked.failure}};
  // An empty path from a dialog that did not fail or cancel is treated as a cancel.
  if (picked.kind == DialogOutcome::Kind::cancelled || picked.path.empty())
    return {{"success", false}, {"canceled", true}, {"error", USER_CANCELLED}};
  return desktop::copy_batch_results(items, deps_.upload_dir, picked.path, choice);
}

std::optional<fs::path> JsApi::save_file(const std::string& filename, const std::string& proposed,
                                         const std::optional<desktop::OutputChoice>& choice) const {
  // Checked before any dialog opens: a name from the page never makes us ask
  // the user where to put a file we would refuse to copy.
  desktop::result_file_path(filename, deps_.upload_dir);
  const std::string shown = desktop::proposed_save_name(proposed, filename, choice ? choice->format : nullptr);
  // Dialogs are tried in order: a failed one falls through to the next, a cancel stops at once,
  // and a chosen path ends the loop with the save; if every dialog fails, nothing is saved.
  for (const auto& dialog : deps_.save_dialogs) {
    const DialogOutcome outcome = dialog(shown);
    if (outcome.kind == DialogOutcome::Kind::failed) continue;
    if (outcome.kind == DialogOutcome::Kind::cancelled) return std::nullopt;
    const auto target = desktop::normalize_save_dialog_path(outcome.path.string());
    // A path the normaliser rejects counts as a cancel; the next dialog is not tried.
    if (!target) return std::nullopt;
    return desktop::save_result_to_path(filename, *target, deps_.upload_dir, deps_.base_url, choice);
  }
  return std::nullopt;
}

json JsApi::direct_download(const std::string& filename, const std::string& proposed,
                            const std::optional<desktop::OutputChoice>& choice) const {
  const auto saved = save_file(filename, proposed, choice);
  // Every nullopt from save_file, whether a cancel, a rejected path or all dialogs failing, is
  // reported as USER_CANCELLED; exceptions from save_file become an error object in call.
  if (!saved) return {{"success", false}, {"error", USER_CANCELLED}};
  return {{"success", true}, {"path", saved->string()}};
}

}  // namespace lumidrel::shell
