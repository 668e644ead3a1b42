#pragma once
// Bringing what the user copied into the uploads folder: a picture becomes
// one PNG upload, a copied list of files and folders goes through the path
// import (imaging/image_import.hpp) with its order and cap. The clipboard
// itself is read by the launcher (it owns the display); what it offers is
// handed in here as a ClipboardOffer, so the choice between the offered
// forms is made, and tested, without a display.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "imaging/image_import.hpp"

namespace lumidrel::desktop {

inline constexpr const char* CLIPBOARD_IMAGE_NAME = "剪贴板图片.png";
inline constexpr const char* CLIPBOARD_EMPTY = "剪贴板中没有图片、文件或文件夹";

// What the clipboard offers: its targets (MIME types and X atoms names) and
// a way to fetch one target's bytes (nullopt when the owner gave nothing).
// `other_image_as_png` turns any picture the toolkit can read into PNG bytes,
// for owners that offer no image/png.
struct ClipboardOffer {
  std::vector<std::string> targets;
  std::function<std::optional<std::string>(const std::string& target)> fetch;
  std::function<std::optional<std::string>()> other_image_as_png;
};

struct ClipboardContent {
  enum class Kind { nothing, image, paths };
  Kind kind = Kind::nothing;
  std::string image;                         // encoded picture bytes (image)
  std::vector<std::filesystem::path> paths;  // local files and folders (paths)
};

// The local paths of a "text/uri-list" or "x-special/gnome-copied-files"
// text: one address a line, comment lines and the leading "copy"/"cut" line
// skipped, only file:// addresses on this machine, percent-decoded.
std::vector<std::filesystem::path> parse_uri_list(const std::string& text);

// Picks one form of the offer. A copied file list with at least one local
// path wins over a picture: file managers put a preview picture beside the
// list, and the files themselves carry the user's names and full quality.
// Then image/png as it is, then any other picture the toolkit reads.
ClipboardContent choose_clipboard_content(const ClipboardOffer& offer);

// Reads the clipboard; throws when reading it failed.
using ClipboardReader = std::function<ClipboardContent()>;

// The clipboard import: a picture is stored as "clipboard_<hex>.png" (never
// recompressed, whatever its size) and named CLIPBOARD_IMAGE_NAME; a path
// list goes through import_image_paths with max_files; anything else answers
// CLIPBOARD_EMPTY. A failed read answers source "empty" with its text and
// no `limit`.
imaging::ImportResult import_clipboard_content(const std::filesystem::path& upload_dir, const ClipboardReader& read,
                                               int max_files = imaging::MAX_BATCH_FILES);

}  // namespace lumidrel::desktop
