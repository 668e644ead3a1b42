/*
 * Turns result names sent by the page into stored files and writes them where the user asked.
 * save_result_to_path checks the name with result_file_path and writes straight from the uploads
 * folder. When the file is not there, it fetches the file from the local service into a hidden
 * temporary file beside the target, and removes that file whether or not the write succeeds.
 * copy_batch_results canonicalises both folders and loads the case-folded names already in the
 * destination. For each item it cuts a safe_export_stem to the file system's name limit and adds
 * _2, _3 and so on until the folded name is free.
 */
#include "desktop/save_export.hpp"

#include <unistd.h>

#include <set>
#include <system_error>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"

namespace lumidrel::desktop {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Passed as total_timeout, so it bounds the whole fetch, not just the connect.
constexpr auto FETCH_TIMEOUT = std::chrono::seconds(30);

// The part after the last "/" or "\": names from the page may come in
// either form.
std::string_view last_component(std::string_view name) {
  // Either separator counts, so "a/b\c.png" cuts at the backslash and yields "c.png"; a name with
  // no separator comes back whole.
  const auto cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// Refuses control bytes below 0x20 and the nine printable characters refused in Windows file
// names; bytes 0x80 and above pass, so UTF-8 names survive.
bool forbidden_in_name(unsigned char c) {
  return c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' || c == '?' ||
         c == '*';
}

// Leading dots are trimmed as well as trailing ones, so "..x." becomes "x" and the name cannot
// start with a dot.
std::string_view trim_spaces_and_dots(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '.')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.remove_suffix(1);
  return s;
}

// The longest prefix of s within max_bytes that ends on a character boundary.
std::string cut_to_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // Steps back over UTF-8 continuation bytes (10xxxxxx): for "ab" plus a three-byte character and
  // max_bytes 3, s[3] is a continuation byte, end drops to 2 and the result is "ab".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

std::size_t name_limit(const fs::path& folder) {
  // Asks the file system for its longest name in bytes; a failed call (-1) or a zero answer falls
  // back to 255.
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

// Names compared as the Windows and macOS file systems do, which ignore case.
std::string folded(std::string_view name) { return core::to_lower_ascii(name); }

// Three cases end as NotFoundError with different messages: a transport failure, a 401 or 403
// refusal, and any other status than 200.
fs::path fetch_into_temporary(const std::string& name, const fs::path& beside, const std::string& base_url) {
  net::HttpRequest request;
  request.url = std::string(core::strip_trailing_slashes(base_url)) + "/uploads/" + net::url_encode(name);
  request.total_timeout = FETCH_TIMEOUT;
  request.use_proxy = false;
  net::HttpResponse answer;
  try {
    answer = net::http_request(request);
  } catch (const net::HttpError& e) {
    throw core::NotFoundError("结果文件不在本机上传目录中，也无法从本地服务读取：" + std::string(e.what()));
  }
  if (answer.status == 401 || answer.status == 403)
    throw core::NotFoundError("结果文件不在本机上传目录中；本地服务拒绝了读取（需要登录的会话）");
  if (answer.status != 200)
    throw core::NotFoundError("结果文件不在本机上传目录中；本地服务回答 HTTP " + std::to_string(answer.status));
  // The temporary file sits in the target's folder under a dot-prefixed random name, and
  // write_result_file reads it from there.
  const fs::path tmp = beside.parent_path() / (".lumidrel-" + core::random_hex(8) + ".download");
  core::write_new_file(tmp, answer.body);
  return tmp;
}

}  // namespace

// Recurses on the first element, so [["a.png"]] also reduces to "a.png"; numbers, objects and null
// count as a cancel.
std::optional<fs::path> normalize_save_dialog_path(const json& answer) {
  if (answer.is_string()) {
    const auto& text = answer.get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return fs::path(text);
  }
  if (answer.is_array()) {
    if (answer.empty()) return std::nullopt;
    return normalize_save_dialog_path(answer.front());
  }
  return std::nullopt;
}

fs::path result_file_path(std::string_view filename, const fs::path& upload_dir) {
  // Bare means last_component finds no separator: "a/b.png" yields "b.png", which differs from the
  // input, so the name is refused.
  const bool bare = !filename.empty() && filename != "." && filename != ".." && last_component(filename) == filename;
  bool clean = bare;
  // Stops at any control byte or DEL; bytes 0x80 and above are kept.
  for (const unsigned char c : filename) clean = clean && c >= 0x20 && c != 0x7F;
  if (!clean) throw core::InvalidValueError(INVALID_RESULT_NAME);
  return upload_dir / std::string(filename);
}

// Only the last component of asked is kept and filtered, so "../a:b.png" becomes "ab.png". A
// result that is empty or longer than 200 bytes falls back to the last component of stored.
std::string proposed_save_name(std::string_view asked, std::string_view stored, const OutputFormat* format) {
  std::string name;
  for (const unsigned char c : last_component(asked)) {
    if (!forbidden_in_name(c) && c != 0x7F) name += static_cast<char>(c);
  }
  name = std::string(trim_spaces_and_dots(core::trim(name)));
  if (name.empty() || name.size() > 200) name = std::string(last_component(stored));
  return format ? with_output_extension(name, *format) : name;
}

// The name is checked before the save path, so a refused name raises InvalidValueError even when
// save_path is empty.
fs::path save_result_to_path(std::string_view filename, const fs::path& save_path, const fs::path& upload_dir,
                             const std::string& base_url, const std::optional<OutputChoice>& choice) {
  const fs::path source = result_file_path(filename, upload_dir);
  if (save_path.empty()) throw core::InvalidValueError("保存位置无效");
  const fs::path target = fs::absolute(save_path);
  // The target's folder must exist before either branch writes into it; a failure here throws.
  fs::create_directories(target.parent_path());
  std::error_code ec;
  // An error while checking counts as not present, which sends the call to the HTTP fetch.
  if (fs::is_regular_file(source, ec)) {
    write_result_file(source, target, choice);
    return target;
  }
  const fs::path fetched = fetch_into_temporary(std::string(filename), target, base_url);
  // The temporary file is removed on both paths, and the original exception is rethrown after
  // cleanup.
  try {
    write_result_file(fetched, target, choice);
  } catch (...) {
    fs::remove(fetched, ec);
    throw;
  }
  fs::remove(fetched, ec);
  return target;
}

// " photo.final.jpg " yields "photo.final". A dot at position 0 (".bashrc") or at the end ("a.")
// is not treated as an extension cut; the later trim still strips such dots.
std::string safe_export_stem(std::string_view original_name) {
  std::string_view name = core::trim(last_component(core::trim(original_name)));
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()) name = name.substr(0, dot);
  name = core::trim(name);
  if (name.empty()) return EXPORT_FALLBACK_STEM;
  std::string safe;
  // Forbidden characters become "_" here instead of being dropped, so "a:b" becomes "a_b".
  for (const unsigned char c : name) safe += forbidden_in_name(c) ? '_' : static_cast<char>(c);
  std::string trimmed(trim_spaces_and_dots(safe));
  return trimmed.empty() ? EXPORT_FALLBACK_STEM : trimmed;
}

// The destination is created first, because fs::canonical requires an existing path.
json copy_batch_results(const json& items, const fs::path& upload_dir, const fs::path& destination_dir,
                        const std::optional<OutputChoice>& choice) {
  const fs::path uploads = fs::weakly_canonical(upload_dir);
  fs::create_directories(destination_dir);
  const fs::path destination = fs::canonical(destination_dir);

  std::set<std::string> taken;
  // Existing names are loaded case-folded, so "Photo_x.png" on disk blocks "photo_x.png".
  for (const auto& entry : fs::directory_iterator(destination)) taken.insert(folded(entry.path().filename().string()));

  // Room left for the stem: the suffix, the longest counter we would reach
  // ("_" and seven digits) and the extension all have to fit in one name.
  const std::size_t limit = name_limit(destination);
  // The reserve is suffix bytes + 8 ("_" plus seven digits) + extension. The suffix is 13 UTF-8
  // bytes, so with a 255 limit and ".png" the reserve is 25 and the stem gets 230 bytes.
  const std::string suffix = EXPORT_STEM_SUFFIX;

  int count = 0, skipped = 0;
  json files = json::array();
  // A non-array items value runs zero iterations, which gives success false with
  // NO_EXPORTABLE_RESULTS.
  for (const auto& item : items.is_array() ? items : json::array()) {
    const std::string name(last_component(core::text_member(item, "filename")));
    if (name.empty() || name == "." || name == "..") {
      ++skipped;
      continue;
    }
    std::error_code ec;
    const fs::path source = fs::weakly_canonical(uploads / name, ec);
    // Even a bare name can resolve through a link elsewhere; after canonicalising, the parent must
    // still be the uploads folder and the file must be regular.
    if (ec || source.parent_path() != uploads || !fs::is_regular_file(source, ec)) {
      ++skipped;
      continue;
    }
    std::string extension = core::to_lower_ascii(source.extension().string());
    // The stored extension is lower-cased; a file without one exports as ".png" unless a format
    // choice overrides it.
    if (extension.empty()) extension = ".png";
    if (choice) extension = choice->format->extension;

    const std::size_t reserved = suffix.size() + 8 + extension.size();
    // When the reserve leaves no room, the stem is cut to 1 byte rather than 0.
    const std::size_t room = limit > reserved + 1 ? limit - reserved : 1;
    const std::string stem = cut_to_bytes(safe_export_stem(core::text_member(item, "original_name")), room) + suffix;
    std::string chosen = stem + extension;
    // Tries stem+ext, then stem_2+ext, stem_3+ext and so on, comparing folded names.
    for (int n = 2; taken.count(folded(chosen)); ++n) chosen = stem + "_" + std::to_string(n) + extension;

    const fs::path target = destination / chosen;
    write_result_file(source, target, choice);
    // Recorded only after a successful write, so two items with the same original name in one
    // batch get distinct names.
    taken.insert(folded(chosen));
    files.push_back(target.string());
    ++count;
  }
  // "error" is the empty string whenever at least one file was written.
  return {{"success", count > 0},      {"count", count},
          {"skipped", skipped},        {"directory", destination.string()},
          {"files", std::move(files)}, {"error", count > 0 ? "" : NO_EXPORTABLE_RESULTS}};
}

}  // namespace lumidrel::desktop
