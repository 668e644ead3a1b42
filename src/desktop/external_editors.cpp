/*
 * Finds Photoshop and CorelDRAW executables, mostly inside Wine prefixes, and starts them on an
 * image, or imports the image into a CorelDRAW that is already running. Detection gathers
 * candidates from three sources in order: desktop entry Exec lines, each prefix's Program Files
 * folders, then names on PATH. merge_existing then normalises the list, drops missing files and
 * removes duplicates, so the earliest source wins. EditorPathCache puts an in-process value and
 * the settings file's stored path in front of detection, and guards both remembered strings with
 * one mutex. open_in_editor tries an explicit setting alone; otherwise it tries the cached or
 * detected path and, if that launch fails, invalidates the cache and retries once. Starting a .exe
 * first converts the image path through winepath in the executable's own prefix.
 */
#include "desktop/external_editors.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "desktop/client_settings.hpp"
#include "platform/child_process.hpp"
#include "platform/detached_start.hpp"

namespace lumidrel::desktop {

namespace fs = std::filesystem;

namespace {

// Uses the error_code overload, so a missing or unreadable path gives false instead of throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Returns only subdirectories, sorted, so detection order does not depend on directory enumeration
// order. An unreadable folder gives an empty list, and an entry whose type cannot be read counts
// as no directory.
std::vector<fs::path> sorted_children(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code dir_ec;
    if (entry.is_directory(dir_ec)) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> program_files_roots(const fs::path& prefix, const char* vendor) {
  // The 64-bit folder comes first, so its installs are preferred after deduplication.
  return {prefix / "drive_c" / "Program Files" / vendor, prefix / "drive_c" / "Program Files (x86)" / vendor};
}

// A Windows path ("C:\Program Files\...") inside prefix as a path here.
std::optional<fs::path> windows_to_unix(std::string_view win, const fs::path& prefix) {
  // Accepts only the "X:\" or "X:/" forms; "C:foo" and UNC paths give nullopt. Example:
  // "C:\Program Files\Adobe\Photoshop.exe" with prefix /h/.wine becomes /h/.wine/drive_c/Program
  // Files/Adobe/Photoshop.exe.
  if (win.size() < 3 || win[1] != ':' || (win[2] != '\\' && win[2] != '/')) return std::nullopt;
  const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(win[0])));
  if (drive < 'a' || drive > 'z') return std::nullopt;
  // Other drives go through the prefix's dosdevices links, so "D:\x" becomes
  // prefix/dosdevices/d:/x.
  fs::path out = drive == 'c' ? prefix / "drive_c" : prefix / "dosdevices" / (std::string(1, drive) + ":");
  // Empty segments are dropped, so doubled separators add no empty components.
  for (const auto& part : core::split(core::replace_all(std::string(win.substr(3)), "\\", "/"), '/'))
    if (!part.empty()) out /= part;
  return out;
}

// Compares only the last component, split at either slash kind and case-folded, so
// "C:\A\PHOTOSHOP.EXE" and "/opt/photoshop.exe" both match. exe_lower must already be lowercase.
bool names_exe(std::string_view word, const std::string& exe_lower) {
  const auto cut = word.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? word : word.substr(cut + 1);
  return core::to_lower_ascii(last) == exe_lower;
}

// Executables named by the Exec lines of the desktop entries in folder.
void from_desktop_entries(const fs::path& folder, const std::string& exe_name, const fs::path& default_prefix,
                          std::vector<fs::path>& out) {
  // Collected first and sorted, so entries are read in a stable order.
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  // An error while advancing ends the walk but keeps the entries found so far.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".desktop" && is_file(it->path())) entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  const std::string exe_lower = core::to_lower_ascii(exe_name);
  for (const auto& entry : entries) {
    std::ifstream in(entry);
    std::string line;
    bool in_main_group = false;
    while (std::getline(in, line)) {
      const std::string_view t = core::trim(line);
      if (!t.empty() && t.front() == '[') {
        // Any other group header, such as a desktop action group, resets the flag, so Exec lines
        // in action groups are ignored.
        in_main_group = t == "[Desktop Entry]";
        continue;
      }
      if (!in_main_group || t.substr(0, 5) != "Exec=") continue;
      // A WINEPREFIX= word, as in "env WINEPREFIX=/p wine C:\...", overrides the default only for
      // the later words of the same line.
      fs::path prefix = default_prefix;
      for (const auto& word : desktop_entry_exec_words(t.substr(5))) {
        if (word.rfind("WINEPREFIX=", 0) == 0) {
          prefix = word.substr(11);
          continue;
        }
        if (!names_exe(word, exe_lower)) continue;
        // Absolute Unix paths are kept as they are, and drive paths are translated through the
        // prefix in effect. Relative names are dropped.
        if (!word.empty() && word.front() == '/') {
          out.emplace_back(word);
        } else if (auto p = windows_to_unix(word, prefix)) {
          out.push_back(*p);
        }
      }
    }
  }
}

std::vector<fs::path> merge_existing(const std::vector<fs::path>& found) {
  std::vector<fs::path> out;
  std::set<std::string> seen;
  for (const auto& raw : found) {
    // The dedup key is the normalised path lowercased, so "/a/./X.exe" and "/a/x.exe" count once,
    // and the first one seen is kept.
    const fs::path p = raw.lexically_normal();
    // Existence first: a spelling that names no file must not hide a later
    // one that does.
    if (!is_file(p)) continue;
    if (seen.insert(core::to_lower_ascii(p.string())).second) out.push_back(p);
  }
  return out;
}

void from_path(const EditorSearchPlaces& places, std::initializer_list<const char*> names, std::vector<fs::path>& out) {
  for (const char* name : names) {
    const fs::path p = platform::find_on_path(name, places.path_list);
    if (!p.empty()) out.push_back(p);
  }
}

// Entries without their own WINEPREFIX resolve drive paths against the first search prefix:
// $WINEPREFIX when set, else ~/.wine.
void from_entries(const EditorSearchPlaces& places, const std::string& exe, std::vector<fs::path>& out) {
  const fs::path default_prefix = places.wine_prefixes.empty() ? fs::path() : places.wine_prefixes.front();
  for (const auto& folder : places.application_dirs) from_desktop_entries(folder, exe, default_prefix, out);
}

// Keeps the last line shaped like a drive path with a backslash, skipping any Wine diagnostics
// around it. Returns "" when no line matches.
std::string first_line_of_windows_path(const std::string& output) {
  std::string found;
  for (const auto& line : core::split(output, '\n')) {
    const std::string t(core::trim(line));
    if (t.size() >= 3 && std::isalpha(static_cast<unsigned char>(t[0])) && t[1] == ':' && t[2] == '\\') found = t;
  }
  return found;
}

// The image path in the Windows form of prefix, through `winepath -w`.
std::string windows_form(const fs::path& image, const fs::path& prefix, const EditorSearchPlaces& places) {
  const fs::path winepath = platform::find_on_path("winepath", places.path_list);
  if (winepath.empty()) throw std::runtime_error("winepath 未安装");
  platform::ChildOptions options;
  options.executable = winepath;
  options.args = {"-w", image.string()};
  // Converts in the executable's prefix, so the drive mappings match the ones wine will use when
  // it opens the file.
  if (!prefix.empty()) options.extra_env["WINEPREFIX"] = prefix.string();
  // Makes a throw on timeout end winepath when the child goes out of scope.
  options.kill_on_destroy = true;
  auto child = platform::ChildProcess::spawn(options);
  std::string output;
  std::mutex mu;
  {
    // The inner block ends the reader before the output is parsed. The lock is still taken when
    // reading it below.
    platform::LineReaderThread reader(child->output_fd(), [&](std::string line) {
      std::lock_guard lk(mu);
      output += line + "\n";
    });
    // Waits for exit, then gives the reader up to one second to drain the remaining lines. A
    // nonzero status is reported only after the reader has stopped.
    const auto status = child->wait_exit(WINEPATH_TIME_LIMIT);
    if (!status) throw std::runtime_error("winepath 超时");
    reader.wait_finished(std::chrono::milliseconds(1000));
    reader.stop();
    if (*status != 0) throw std::runtime_error("winepath 退出码 " + std::to_string(*status));
  }
  std::lock_guard lk(mu);
  const std::string win = first_line_of_windows_path(output);
  if (win.empty()) throw std::runtime_error("winepath 未给出路径");
  return win;
}

}  // namespace

EditorSearchPlaces EditorSearchPlaces::from_environment(const platform::EnvLookup& env) {
  EditorSearchPlaces places;
  const std::string home = env("HOME").value_or("");
  // Example: WINEPREFIX=/home/u/.wine with HOME=/home/u yields a single prefix, because ~/.wine is
  // added only when it differs from the first entry.
  if (auto prefix = env("WINEPREFIX"); prefix && !prefix->empty()) places.wine_prefixes.emplace_back(*prefix);
  if (!home.empty()) {
    const fs::path dot_wine = fs::path(home) / ".wine";
    if (places.wine_prefixes.empty() || places.wine_prefixes.front() != dot_wine)
      places.wine_prefixes.push_back(dot_wine);
  }
  const auto data_home = env("XDG_DATA_HOME");
  // Follows the XDG defaults: data home falls back to ~/.local/share, and data dirs fall back to
  // "/usr/local/share:/usr/share". Empty segments such as "a::b" are skipped.
  if (data_home && !data_home->empty())
    places.application_dirs.push_back(fs::path(*data_home) / "applications");
  else if (!home.empty())
    places.application_dirs.push_back(fs::path(home) / ".local" / "share" / "applications");
  const auto data_dirs = env("XDG_DATA_DIRS");
  const std::string dirs = data_dirs && !data_dirs->empty() ? *data_dirs : "/usr/local/share:/usr/share";
  for (const auto& dir : core::split(dirs, ':'))
    if (!dir.empty()) places.application_dirs.push_back(fs::path(dir) / "applications");
  places.path_list = env("PATH").value_or("");
  return places;
}

// Runs two passes. A Wine Exec value with four backslashes between path components keeps two after
// the string escapes and one after the quoting pass, so "env WINEPREFIX=/h/.wine wine
// C:\Adobe\Photoshop.exe" splits into four words.
std::vector<std::string> desktop_entry_exec_words(std::string_view exec_value) {
  // First the escapes every string value of a desktop entry has.
  std::string value;
  for (std::size_t i = 0; i < exec_value.size(); ++i) {
    if (exec_value[i] == '\\' && i + 1 < exec_value.size()) {
      const char n = exec_value[++i];
      // \s, \n, \t and \r are mapped, and any other escaped character stands for itself, so "\\"
      // gives "\". A lone backslash at the end is kept.
      value += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    } else {
      value += exec_value[i];
    }
  }
  // Then the command line's own quoting.
  std::vector<std::string> words;
  std::string word;
  // have_word lets an empty quoted "" survive as an empty word, while plain whitespace produces
  // none.
  bool have_word = false, quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < value.size()) {
        word += value[++i];
      } else {
        word += c;
      }
    } else if (c == '"') {
      // A quote inside a word joins the parts, so a"b c"d is the single word "ab cd".
      quoted = have_word = true;
    } else if (c == '\\' && i + 1 < value.size()) {
      word += value[++i];
      have_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (have_word) words.push_back(std::move(word));
      word.clear();
      have_word = false;
    } else {
      word += c;
      have_word = true;
    }
  }
  if (have_word) words.push_back(std::move(word));
  return words;
}

// Order of preference: desktop entries, then Adobe folders whose case-folded name contains
// "photoshop" (for example "Adobe Photoshop CC") and that hold the exe, then PATH.
std::vector<fs::path> detect_photoshop_paths(const EditorSearchPlaces& places) {
  std::vector<fs::path> found;
  from_entries(places, PHOTOSHOP_EXE, found);
  // Within one source, earlier prefixes, the 64-bit root and then alphabetical folder order come
  // first.
  for (const auto& prefix : places.wine_prefixes)
    for (const auto& root : program_files_roots(prefix, "Adobe"))
      for (const auto& folder : sorted_children(root))
        if (core::to_lower_ascii(folder.filename().string()).find("photoshop") != std::string::npos &&
            is_file(folder / PHOTOSHOP_EXE))
          found.push_back(folder / PHOTOSHOP_EXE);
  from_path(places, {PHOTOSHOP_EXE, "photoshop"}, found);
  return merge_existing(found);
}

// Expects Corel/<suite>/<version>/Programs64 or Programs/CorelDrw.exe, preferring Programs64
// within a version.
std::vector<fs::path> detect_corel_paths(const EditorSearchPlaces& places) {
  std::vector<fs::path> found;
  from_entries(places, COREL_EXE, found);
  for (const auto& prefix : places.wine_prefixes)
    for (const auto& root : program_files_roots(prefix, "Corel"))
      for (const auto& suite : sorted_children(root))
        for (const auto& version : sorted_children(suite))
          for (const char* programs : {"Programs64", "Programs"})
            if (is_file(version / programs / COREL_EXE)) found.push_back(version / programs / COREL_EXE);
  from_path(places, {COREL_EXE, "coreldrw"}, found);
  return merge_existing(found);
}

// Order: the in-memory value, then the stored value only if it still names a file, then detection.
// An empty remembered value means unknown, so a detection that found nothing runs again on every
// call.
std::string EditorPathCache::lookup(std::string& remembered, const char* cache_key, bool photoshop,
                                    const std::optional<fs::path>& settings_path) {
  {
    std::lock_guard lk(mu_);
    if (!remembered.empty()) return remembered;
  }
  if (settings_path) {
    const std::string stored = load_client_settings(*settings_path).value(cache_key, "");
    if (!stored.empty() && is_file(stored)) {
      std::lock_guard lk(mu_);
      remembered = stored;
      return stored;
    }
  }
  // Detection runs unlocked: two lookups at once may both detect, and the
  // later write wins, which is harmless.
  const auto found = photoshop ? detect_photoshop_paths(places_) : detect_corel_paths(places_);
  // The front of the ordered list is the preferred executable.
  const std::string first = found.empty() ? std::string() : found.front().string();
  {
    std::lock_guard lk(mu_);
    remembered = first;
  }
  // Only a non-empty result is written, so a failed detection never overwrites the stored value
  // with "".
  if (settings_path && !first.empty()) {
    try {
      save_client_settings(*settings_path, {{cache_key, first}});
    } catch (const std::exception&) {
      // The cache only saves a later search; the path found is still good.
    }
  }
  return first;
}

std::string EditorPathCache::detect_photoshop_path(const std::optional<fs::path>& settings_path) {
  return lookup(photoshop_, "photoshop_path_cache", true, settings_path);
}

std::string EditorPathCache::detect_corel_path(const std::optional<fs::path>& settings_path) {
  return lookup(corel_, "corel_path_cache", false, settings_path);
}

// Clears only the in-memory value. The stored settings value stays and is returned again by the
// next lookup while its file exists.
void EditorPathCache::invalidate_photoshop_cache() {
  std::lock_guard lk(mu_);
  photoshop_.clear();
}

void EditorPathCache::invalidate_corel_cache() {
  std::lock_guard lk(mu_);
  corel_.clear();
}

fs::path wine_prefix_of(const fs::path& exe) {
  // Walks up from the exe's folder and stops before the root. Example: /h/.wine/drive_c/Program
  // Files/X/a.exe gives /h/.wine; a path without a drive_c component gives "", so wine uses its
  // default prefix.
  for (fs::path p = exe.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
    if (core::to_lower_ascii(p.filename().string()) == "drive_c") return p.parent_path();
  return {};
}

void launch_gui_app(const fs::path& exe, const fs::path& image, const EditorSearchPlaces& places) {
  // Checked outside the try, so this message is not wrapped in the start-failure text.
  if (!is_file(exe)) throw core::InvalidValueError("路径不存在：" + exe.string());
  try {
    // The extension is compared case-folded, so ".EXE" also starts through wine.
    if (core::to_lower_ascii(exe.extension().string()) == ".exe") {
      const fs::path wine = platform::find_on_path("wine", places.path_list);
      if (wine.empty()) throw std::runtime_error("wine 未安装");
      const fs::path prefix = wine_prefix_of(exe);
      // Throws when winepath is missing, times out or gives no path; the catch below wraps that.
      const std::string win_image = windows_form(image, prefix, places);
      std::map<std::string, std::string> env;
      if (!prefix.empty()) env["WINEPREFIX"] = prefix.string();
      platform::start_detached(wine, {exe.string(), win_image}, env);
    } else {
      platform::start_detached(exe, {image.string()});
    }
  } catch (const core::AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw core::InvalidValueError(std::string("启动失败：") + e.what());
  }
}

namespace {

struct EditorTexts {
  const char* name;    // "Photoshop"
  const char* dialog;  // "PS 路径设置"
};

// An explicit setting is used alone, with no fallback. Otherwise the cached or detected path is
// tried; on failure the cache is cleared and a different redetected path is tried once. If both
// fail, the first failure is reported.
std::string open_in_editor(const fs::path& image_path, const std::string& explicit_setting,
                           const std::optional<fs::path>& settings_path, EditorPathCache& cache, bool photoshop) {
  const EditorTexts t = photoshop ? EditorTexts{"Photoshop", "PS 路径设置"} : EditorTexts{"CorelDRAW", "CDR 路径设置"};
  // A setting of only whitespace counts as none.
  const std::string explicit_path(core::trim(explicit_setting));
  if (!explicit_path.empty()) {
    try {
      launch_gui_app(explicit_path, image_path, cache.places());
    } catch (const core::AppError& e) {
      throw core::InvalidValueError(std::string("打不开 ") + t.name + "：" + e.what() + "。请在「设置 → " + t.dialog +
                                    "」里检查或重新指定路径");
    }
    return explicit_path;
  }
  auto lookup = [&] {
    return photoshop ? cache.detect_photoshop_path(settings_path) : cache.detect_corel_path(settings_path);
  };
  const std::string exe = lookup();
  if (exe.empty())
    throw core::InvalidValueError(std::string("未找到 ") + t.name + "，请在「设置 → " + t.dialog + "」里手动指定");
  std::string first_failure;
  try {
    launch_gui_app(exe, image_path, cache.places());
    return exe;
  } catch (const core::AppError& e) {
    first_failure = e.what();
  }
  if (photoshop)
    cache.invalidate_photoshop_cache();
  else
    cache.invalidate_corel_cache();
  // Because invalidation leaves the stored settings value, the same path may come back; then no
  // second launch is tried. A failure of the second launch is swallowed in favour of the first.
  const std::string again = lookup();
  if (!again.empty() && again != exe) {
    try {
      launch_gui_app(again, image_path, cache.places());
      return again;
    } catch (const core::AppError&) {
    }
  }
  throw core::InvalidValueError(std::string("打不开 ") + t.name + "（" + first_failure + "）。请在「设置 → " +
                                t.dialog + "」里手动指定正确的路径");
}

// Attaches to the running CorelDRAW (a single-instance automation server),
// takes or creates a document and imports the file on its active layer,
// answering "OK:before:after" or "ERR:step:description".
constexpr const char* IMPORT_SCRIPT_LINES[] = {
    "Option Explicit",
    "Dim app, doc, layer, before, after",
    "If WScript.Arguments.Count < 1 Then",
    "  WScript.Echo \"ERR:no-arg\"",
    "  WScript.Quit 2",
    "End If",
    "On Error Resume Next",
    "Set app = GetObject(, \"CorelDRAW.Application\")",
    "If Err.Number <> 0 Then",
    "  WScript.Echo \"ERR:attach:\" & Err.Description",
    "  WScript.Quit 3",
    "End If",
    "Err.Clear",
    "If app.Documents.Count = 0 Then",
    "  Set doc = app.CreateDocument()",
    "Else",
    "  Set doc = app.ActiveDocument",
    "End If",
    "If Err.Number <> 0 Then",
    "  WScript.Echo \"ERR:doc:\" & Err.Description",
    "  WScript.Quit 4",
    "End If",
    "Err.Clear",
    "Set layer = doc.ActiveLayer",
    "before = layer.Shapes.Count",
    "layer.Import WScript.Arguments(0), 0",
    "after = layer.Shapes.Count",
    "If Err.Number <> 0 Then",
    "  WScript.Echo \"ERR:import:\" & Err.Description",
    "  WScript.Quit 5",
    "End If",
    "WScript.Echo \"OK:\" & before & \":\" & after",
    "WScript.Quit 0",
};

}  // namespace

std::string open_in_photoshop(const fs::path& image_path, const std::string& photoshop_path,
                              const std::optional<fs::path>& settings_path, EditorPathCache& cache) {
  // Checked first, so a missing image is reported before any detection or launch.
  if (!is_file(image_path)) throw core::InvalidValueError("图片文件不存在");
  return open_in_editor(image_path, photoshop_path, settings_path, cache, true);
}

// Scans the numeric entries under proc_root and matches the trimmed, case-folded comm. Results are
// sorted by pid, so callers using front() get the lowest pid.
std::vector<RunningCorel> running_corel_processes(const fs::path& proc_root) {
  std::vector<RunningCorel> out;
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // Non-numeric entries such as "self" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto comm = core::try_read_file(entry.path() / "comm");
    // A process that vanished or cannot be read is skipped.
    if (!comm) continue;
    const std::string folded = core::to_lower_ascii(core::trim(*comm));
    if (folded != "coreldrw" && folded != "coreldrw.exe") continue;
    RunningCorel found;
    found.pid = std::stoi(name);
    // Without a readable environ the prefix stays empty. When WINEPREFIX appears more than once,
    // the last one wins.
    if (const auto environ = core::try_read_file(entry.path() / "environ")) {
      std::size_t start = 0;
      while (start < environ->size()) {
        // The last variable may lack a closing NUL; npos then ends it at the buffer's end.
        std::size_t end = environ->find('\0', start);
        if (end == std::string::npos) end = environ->size();
        const std::string_view var(environ->data() + start, end - start);
        if (var.substr(0, 11) == "WINEPREFIX=") found.prefix = std::string(var.substr(11));
        start = end + 1;
      }
    }
    out.push_back(found);
  }
  std::sort(out.begin(), out.end(), [](const RunningCorel& a, const RunningCorel& b) { return a.pid < b.pid; });
  return out;
}

void import_into_running_corel(const fs::path& image, const RunningCorel& corel, const EditorSearchPlaces& places,
                               const fs::path& script_folder) {
  const fs::path script = script_folder / COREL_IMPORT_SCRIPT;
  try {
    std::string text;
    // Written again on every call, with CRLF line ends for the Windows script host. The atomic
    // write keeps a half-written script from being run.
    for (const char* line : IMPORT_SCRIPT_LINES) text += std::string(line) + "\r\n";
    core::write_file_atomic(script, text);
  } catch (const std::exception& e) {
    throw core::InvalidValueError(std::string("无法准备导入脚本：") + e.what());
  }
  std::string output;
  int status = 0;
  try {
    const fs::path wine = platform::find_on_path("wine", places.path_list);
    if (wine.empty()) throw std::runtime_error("wine 未安装");
    platform::ChildOptions options;
    options.executable = wine;
    // Both paths are converted in CorelDRAW's own prefix, each through a separate winepath run, so
    // the script sees the same drives as the running CorelDRAW.
    options.args = {"cscript", "//nologo", windows_form(script, corel.prefix, places),
                    windows_form(image, corel.prefix, places)};
    if (!corel.prefix.empty()) options.extra_env["WINEPREFIX"] = corel.prefix.string();
    options.kill_on_destroy = true;
    auto child = platform::ChildProcess::spawn(options);
    std::mutex mu;
    platform::LineReaderThread reader(child->output_fd(), [&](std::string line) {
      std::lock_guard lk(mu);
      // Invalid UTF-8 in the output is replaced, so the failure text built from it below stays
      // valid UTF-8.
      output += core::utf8_replace_invalid(line) + "\n";
    });
    // On timeout the throw destroys the child, which kill_on_destroy ends.
    const auto exit = child->wait_exit(COREL_IMPORT_TIME_LIMIT);
    if (!exit) throw std::runtime_error("超时");
    reader.wait_finished(std::chrono::milliseconds(1000));
    reader.stop();
    status = *exit;
  } catch (const std::exception& e) {
    throw core::InvalidValueError(std::string("无法执行导入：") + e.what());
  }
  // Wine writes its own notes to the same stream: the script's answer is
  // the line in its protocol.
  std::string answer, last;
  for (const auto& line : core::split(output, '\n')) {
    const std::string t(core::trim(line));
    if (t.empty()) continue;
    last = t;
    // The last protocol line wins, and the last non-empty line is kept as a fallback.
    if (t.rfind("OK:", 0) == 0 || t.rfind("ERR:", 0) == 0) answer = t;
  }
  // Success needs both exit 0 and an OK answer. Otherwise the message is the protocol line, then
  // the last line, then the exit code; for example "ERR:attach:..." with status 3.
  if (status == 0 && answer.rfind("OK:", 0) == 0) return;
  throw core::InvalidValueError(!answer.empty() ? answer : !last.empty() ? last : "退出码 " + std::to_string(status));
}

std::string open_in_corel(const fs::path& image_path, const std::string& corel_path,
                          const std::optional<fs::path>& settings_path, EditorPathCache& cache,
                          const fs::path& script_folder) {
  if (!is_file(image_path)) throw core::InvalidValueError("图片文件不存在");
  // A running CorelDRAW wins over any configured path: the user is working
  // in it and wants the image in the open document.
  if (const auto running = running_corel_processes(cache.places().proc_root); !running.empty()) {
    try {
      import_into_running_corel(image_path, running.front(), cache.places(), script_folder);
    } catch (const core::AppError& e) {
      throw core::InvalidValueError(std::string("导入到已打开的 CorelDRAW 失败：") + e.what());
    }
    // Returns the sentinel instead of an executable path.
    return COREL_RUNNING;
  }
  return open_in_editor(image_path, corel_path, settings_path, cache, false);
}

}  // namespace lumidrel::desktop
