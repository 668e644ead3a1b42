#include "desktop/clipboard_import.hpp"

#include <algorithm>
#include <exception>

#include "core/files.hpp"
#include "core/text.hpp"
#include "imaging/image_encode.hpp"
#include "imaging/image_io.hpp"
#include "storage/file_store.hpp"

namespace lumidrel::desktop {

namespace fs = std::filesystem;
namespace im = imaging;

namespace {

constexpr const char* URI_LIST = "text/uri-list";
constexpr const char* GNOME_COPIED_FILES = "x-special/gnome-copied-files";
constexpr const char* PNG_TARGET = "image/png";
constexpr const char* CLIPBOARD_PREFIX = "clipboard_";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a file:// address on this machine, or nullopt for any other.
std::optional<fs::path> local_path_of(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (uri.size() < scheme.size() || core::to_lower_ascii(uri.substr(0, scheme.size())) != scheme) return std::nullopt;
  uri.remove_prefix(scheme.size());
  // "file:///p" has no host; "file://localhost/p" names this machine.
  if (uri.starts_with("localhost/")) uri.remove_prefix(9);
  if (!uri.starts_with('/')) return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    // A "%" is decoded only when two hex digits follow it; otherwise it is kept literally. "%20"
    // becomes a space.
    if (uri[i] == '%' && i + 2 < uri.size() && hex_value(uri[i + 1]) >= 0 && hex_value(uri[i + 2]) >= 0) {
      path += static_cast<char>(hex_value(uri[i + 1]) * 16 + hex_value(uri[i + 2]));
      i += 2;
    } else {
      path += uri[i];
    }
  }
  // A decoded "%00" would put a NUL byte into the path, so such an address is refused.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return fs::path(path);
}

bool offers(const ClipboardOffer& offer, std::string_view target) {
  return std::find(offer.targets.begin(), offer.targets.end(), target) != offer.targets.end();
}

// The picture as an upload: PNG bytes in 8-bit RGB or RGBA are stored as they
// came (lossless already, and a large screenshot is not encoded again);
// anything else is converted to 8-bit sRGB with its alpha and written as PNG.
imaging::ImportedItem store_clipboard_picture(const std::string& bytes, const fs::path& upload_dir) {
  const vips::VImage image = im::open_image(bytes);
  const storage::FileStore store(upload_dir);
  imaging::ImportedItem item;
  item.filename = storage::FileStore::allocate_name("png", CLIPBOARD_PREFIX);
  const fs::path target = store.path_for_new(item.filename);
  // Only 8-bit sRGB PNGs with three or four bands are kept byte for byte. A 16-bit or grey PNG
  // goes through to_srgb8 and is encoded again.
  const bool plain_png = im::source_format(image) == "PNG" && image.format() == VIPS_FORMAT_UCHAR &&
                         (image.bands() == 3 || image.bands() == 4) &&
                         image.interpretation() == VIPS_INTERPRETATION_sRGB;
  if (plain_png) {
    // Because the kept bytes are never re-encoded, they are checked with verify_image before
    // write_new_file creates the target.
    im::verify_image(image);
    core::write_new_file(target, bytes);
  } else {
    im::write_png_file(im::to_srgb8(image), target);
  }
  item.original_name = CLIPBOARD_IMAGE_NAME;
  item.width = image.width();
  item.height = image.height();
  // The size is read back from disk, since a converted PNG differs in size from the clipboard
  // bytes.
  item.size = fs::file_size(target);
  item.url = store.url_prefix() + "/" + item.filename;
  return item;
}

}  // namespace

std::vector<fs::path> parse_uri_list(const std::string& text) {
  std::vector<fs::path> out;
  for (const auto& raw : core::split(text, '\n')) {
    const std::string_view line = core::trim(raw);
    // "copy" and "cut" are skipped on any line, not only the first. Lines that give no local path
    // are dropped silently.
    if (line.empty() || line.front() == '#' || line == "copy" || line == "cut") continue;
    if (auto path = local_path_of(line)) out.push_back(std::move(*path));
  }
  return out;
}

ClipboardContent choose_clipboard_content(const ClipboardOffer& offer) {
  ClipboardContent content;
  // text/uri-list is tried before the GNOME target. A list that yields no local path falls through
  // to the next target and then to the pictures.
  for (const char* list_target : {URI_LIST, GNOME_COPIED_FILES}) {
    if (!offers(offer, list_target)) continue;
    if (auto text = offer.fetch(list_target)) {
      content.paths = parse_uri_list(*text);
      if (!content.paths.empty()) {
        content.kind = ClipboardContent::Kind::paths;
        return content;
      }
    }
  }
  std::optional<std::string> picture;
  if (offers(offer, PNG_TARGET)) picture = offer.fetch(PNG_TARGET);
  const bool other_picture = std::any_of(offer.targets.begin(), offer.targets.end(),
                                         [](const std::string& t) { return t.starts_with("image/"); });
  // The conversion callback runs only when no usable image/png arrived, some other image/ target
  // is offered, and the launcher supplied the callback.
  if ((!picture || picture->empty()) && other_picture && offer.other_image_as_png) picture = offer.other_image_as_png();
  if (picture && !picture->empty()) {
    content.kind = ClipboardContent::Kind::image;
    content.image = std::move(*picture);
  }
  return content;
}

imaging::ImportResult import_clipboard_content(const fs::path& upload_dir, const ClipboardReader& read, int max_files) {
  // The upload folder exists before the clipboard is read, whichever branch follows.
  fs::create_directories(upload_dir);
  ClipboardContent content;
  try {
    content = read();
  } catch (const std::exception& e) {
    imaging::ImportResult failed;
    failed.source = "empty";
    failed.error = e.what();
    // An exception with an empty what() still produces a readable message.
    if (failed.error.empty()) failed.error = "读取剪贴板失败";
    return failed;
  }
  // A path list answers whatever import_image_paths returns, including its own limit and errors.
  if (content.kind == ClipboardContent::Kind::paths)
    return imaging::import_image_paths(content.paths, upload_dir, max_files);

  imaging::ImportResult result;
  result.limit = max_files;
  if (content.kind == ClipboardContent::Kind::image) {
    try {
      // Only ImageDecodeError is caught below. A filesystem or write error raised while storing
      // the picture still reaches the caller.
      result.items.push_back(store_clipboard_picture(content.image, upload_dir));
      result.success = true;
      result.source = "image";
      return result;
    } catch (const im::ImageDecodeError&) {
      // Bytes that are no picture count as nothing usable.
    }
  }
  result.source = "empty";
  result.error = CLIPBOARD_EMPTY;
  return result;
}

}  // namespace lumidrel::desktop
