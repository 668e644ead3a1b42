#pragma once
// Finding and starting the user's image editors. Photoshop and CorelDRAW run
// here under Wine, so detection looks where a Wine install puts them: desktop
// entries whose command names the editor's .exe (the quick, authoritative
// source), the Program Files folders of the Wine prefixes in use, then the
// executable names on PATH. A .exe starts through `wine` with the image path
// in the prefix's Windows form; a native program starts directly. Every child
// gets an argument vector, never a shell.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_info.hpp"

namespace lumidrel::desktop {

inline constexpr const char* PHOTOSHOP_EXE = "Photoshop.exe";
inline constexpr const char* COREL_EXE = "CorelDrw.exe";
// How long `winepath -w` may take (it may have to start the prefix's server).
inline constexpr std::chrono::milliseconds WINEPATH_TIME_LIMIT{30000};

// Where detection and starting look, read once from the environment so tests
// can point it at a fake tree.
struct EditorSearchPlaces {
  std::vector<std::filesystem::path> wine_prefixes;     // $WINEPREFIX, then ~/.wine
  std::vector<std::filesystem::path> application_dirs;  // XDG data home, then data dirs; each "applications"
  std::string path_list;                                // $PATH
  std::filesystem::path proc_root = "/proc";            // where running processes are listed

  static EditorSearchPlaces from_environment(const platform::EnvLookup& env);
};

// The words of a desktop entry's Exec value, unescaped and unquoted as the
// desktop entry rules say (a backslash outside quotes also escapes the next
// character, as Wine writes its entries).
std::vector<std::string> desktop_entry_exec_words(std::string_view exec_value);

// Ordered existing executables, preferred first, each listed once (compared
// case-folded after normalisation). No caching.
std::vector<std::filesystem::path> detect_photoshop_paths(const EditorSearchPlaces& places);
std::vector<std::filesystem::path> detect_corel_paths(const EditorSearchPlaces& places);

// The remembered detection results of this process, paired with the stored
// caches "photoshop_path_cache" and "corel_path_cache" of the settings file.
class EditorPathCache {
 public:
  explicit EditorPathCache(EditorSearchPlaces places) : places_(std::move(places)) {}
  // The preferred executable or "": the in-process value, else a stored cache
  // value naming an existing file, else detection (written back to the
  // stored cache when it finds something; a failed write is ignored).
  std::string detect_photoshop_path(const std::optional<std::filesystem::path>& settings_path);
  std::string detect_corel_path(const std::optional<std::filesystem::path>& settings_path);
  void invalidate_photoshop_cache();
  void invalidate_corel_cache();
  const EditorSearchPlaces& places() const { return places_; }

 private:
  std::string lookup(std::string& remembered, const char* cache_key, bool photoshop,
                     const std::optional<std::filesystem::path>& settings_path);
  EditorSearchPlaces places_;
  std::mutex mu_;
  std::string photoshop_;
  std::string corel_;
};

// The Wine prefix an executable lies in (the folder holding its "drive_c"),
// or empty when it lies in none.
std::filesystem::path wine_prefix_of(const std::filesystem::path& exe);

// Starts exe on image (see the header comment). Throws InvalidValueError
// "路径不存在：{exe}" for a missing executable and "启动失败：{error}" when it
// cannot be started.
void launch_gui_app(const std::filesystem::path& exe, const std::filesystem::path& image,
                    const EditorSearchPlaces& places);

// The executable actually used. Failures meant for the user are
// InvalidValueError with the messages of the editors' settings dialog.
std::string open_in_photoshop(const std::filesystem::path& image_path, const std::string& photoshop_path,
                              const std::optional<std::filesystem::path>& settings_path, EditorPathCache& cache);

}  // namespace lumidrel::desktop

namespace lumidrel::desktop {

inline constexpr const char* COREL_IMPORT_SCRIPT = "vexmora_cdr_import.vbs";
inline constexpr const char* COREL_RUNNING = "running";
inline constexpr std::chrono::milliseconds COREL_IMPORT_TIME_LIMIT{120000};

// A running CorelDRAW: a process whose name is "CorelDrw" or "CorelDrw.exe"
// (case-folded), read from proc_root, with the Wine prefix it runs in (its
// WINEPREFIX, else empty for the default one).
struct RunningCorel {
  int pid = 0;
  std::filesystem::path prefix;
};
std::vector<RunningCorel> running_corel_processes(const std::filesystem::path& proc_root);

// Imports image into the open document of a running CorelDRAW through the
// import script run by that prefix's `wine cscript //nologo`. Throws
// InvalidValueError with the import's own failure text.
void import_into_running_corel(const std::filesystem::path& image, const RunningCorel& corel,
                               const EditorSearchPlaces& places, const std::filesystem::path& script_folder);

// "running" when the image went into a running CorelDRAW, else the
// executable started.
std::string open_in_corel(const std::filesystem::path& image_path, const std::string& corel_path,
                          const std::optional<std::filesystem::path>& settings_path, EditorPathCache& cache,
                          const std::filesystem::path& script_folder);

}  // namespace lumidrel::desktop
