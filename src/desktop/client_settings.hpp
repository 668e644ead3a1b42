#pragma once
// The client settings file "client_settings.json" in the base folder: the
// user's external-editor paths and what detection last found. Exactly four
// text keys; anything else in the file is ignored and dropped at the next
// save.
#include <filesystem>
#include <nlohmann/json.hpp>

namespace lumidrel::desktop {

inline constexpr const char* CLIENT_SETTINGS_FILE = "client_settings.json";
inline constexpr const char* CLIENT_SETTINGS_KEYS[] = {"photoshop_path", "photoshop_path_cache", "corel_path",
                                                       "corel_path_cache"};

// The four keys, each "".
nlohmann::json default_client_settings();

// The settings in the file: the defaults, overlaid with every known key whose
// value is text. A missing, unreadable or malformed file reads as the
// defaults. Never throws.
nlohmann::json load_client_settings(const std::filesystem::path& settings_path);

// Merges the text values of known keys from `patch` into the current
// settings and writes the whole file; answers the merged settings. Every
// save in the process runs under one lock from read to rename, so two saves
// at once never lose one another's key. std::system_error when the file
// cannot be written.
nlohmann::json save_client_settings(const std::filesystem::path& settings_path, const nlohmann::json& patch);

}  // namespace lumidrel::desktop
