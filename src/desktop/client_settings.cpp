/*
 * Reads and writes the client settings file as JSON, keeping only the known keys that hold text.
 * save_client_settings reloads the current file, overlays the patch and replaces the file through
 * write_file_atomic, all while holding one process-wide mutex.
 */
#include "desktop/client_settings.hpp"

#include <mutex>

#include "core/files.hpp"
#include "core/json_util.hpp"

namespace lumidrel::desktop {

using json = nlohmann::json;

namespace {

// The settings file is shared by every request thread of the process; the
// load-merge-write of a save must not interleave with another's.
std::mutex& settings_write_lock() {
  // A function-local static is constructed once, on first use, and every caller in the process
  // shares it.
  static std::mutex lock;
  return lock;
}

}  // namespace

json default_client_settings() {
  json settings = json::object();
  for (const char* key : CLIENT_SETTINGS_KEYS) settings[key] = "";
  return settings;
}

json load_client_settings(const std::filesystem::path& settings_path) {
  json settings = default_client_settings();
  try {
    const auto text = core::try_read_file(settings_path);
    if (!text) return settings;
    // With exceptions turned off, bad text parses to a discarded value. is_object() rejects that
    // value, so the defaults are answered.
    const json stored = json::parse(*text, nullptr, false);
    if (!stored.is_object()) return settings;
    for (const char* key : CLIENT_SETTINGS_KEYS) {
      const auto it = stored.find(key);
      if (it != stored.end() && it->is_string()) settings[key] = *it;
    }
  } catch (...) {
    // Any throw, whether from reading the file or from the JSON library, still answers fresh
    // defaults.
    return default_client_settings();
  }
  return settings;
}

json save_client_settings(const std::filesystem::path& settings_path, const json& patch) {
  const std::lock_guard guard(settings_write_lock());
  json settings = load_client_settings(settings_path);
  if (patch.is_object()) {
    for (const char* key : CLIENT_SETTINGS_KEYS) {
      const auto it = patch.find(key);
      if (it != patch.end() && it->is_string()) settings[key] = *it;
    }
  }
  // The folder is created first, since the temporary file is written beside the target.
  if (settings_path.has_parent_path()) std::filesystem::create_directories(settings_path.parent_path());
  core::write_file_atomic(settings_path, core::dump_data(settings, 2) + "\n");
  return settings;
}

}  // namespace lumidrel::desktop
