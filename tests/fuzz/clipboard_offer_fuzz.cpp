// What another program puts on the clipboard: a copied file list
// ("text/uri-list" or "x-special/gnome-copied-files") and the answer of the
// save-dialog helper. Nothing may crash; every path taken from a list is
// absolute, holds no NUL, and came from a file:// address; the helper's
// answer is a path, a cancel or a failure, never two of them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text.hpp"
#include "desktop/clipboard_import.hpp"
#include "desktop/dialog_helper.hpp"
#include "fuzz/finding.hpp"

using lumidrel::fuzzing::finding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& path : lumidrel::desktop::parse_uri_list(text)) {
    const std::string p = path.string();
    if (p.empty() || p.front() != '/') finding("a path that is not absolute: " + p);
    if (p.find('\0') != std::string::npos) finding("a path holding NUL");
  }
  if (lumidrel::core::to_lower_ascii(text).find("file:") == std::string::npos &&
      !lumidrel::desktop::parse_uri_list(text).empty())
    finding("a path from a list without file addresses");

  for (int status : {0, 1}) {
    const auto answer = lumidrel::desktop::read_helper_output(text, status);
    if (answer.path && !answer.failure.empty()) finding("a helper answer that is both a path and a failure");
    if (answer.path && answer.path->empty()) finding("an empty path taken as chosen");
  }
  return 0;
}
