#pragma once
// Version texts of releases: Semantic Versioning 2.0.0 with the patch number
// optional ("2.6" and "2.6.0" name the same release). Used by the manifest,
// the updater's job file and the post-update check, in both programs.
#include <string>
#include <string_view>

namespace lumidrel::client_update {

inline constexpr std::size_t MAX_VERSION_LENGTH = 255;

// The whole text is one version as above, at most MAX_VERSION_LENGTH
// characters. A bounded single pass: safe on any outside text.
bool is_valid_version(std::string_view text);

// Precedence of two valid versions: negative, zero or positive. Build
// metadata is ignored and a missing patch number counts as 0.
int compare_versions(std::string_view a, std::string_view b);

// Whether `remote` has strictly higher precedence than `current`. Both must be
// valid versions: otherwise throws ManifestValidationError with the version
// messages for "current version" / "remote version". The client's own blank
// version "0.00" (a build that carries none) counts as the lowest version
// there is, so any release is newer than it.
bool is_newer_version(std::string_view current, std::string_view remote);

// The version a build without a version of its own reports.
inline constexpr std::string_view BLANK_VERSION = "0.00";

}  // namespace lumidrel::client_update
