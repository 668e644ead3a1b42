#pragma once
// Saving one result to the path the user picked in a save dialog, and the
// batch export that copies finished results into one chosen folder under
// readable names that never collide. Both write in the output format the
// user chose (result_output.hpp), or copy the stored file unchanged.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/result_output.hpp"

namespace lumidrel::desktop {

inline constexpr const char* EXPORT_FALLBACK_STEM = "处理结果";
inline constexpr const char* EXPORT_STEM_SUFFIX = "_高清结果";
inline constexpr const char* NO_EXPORTABLE_RESULTS = "没有可下载的结果图";
inline constexpr const char* INVALID_RESULT_NAME = "文件名无效";

// A dialog's answer reduced to one path: text (empty means cancelled), a list
// by its first element (empty means cancelled); anything else is a cancel.
std::optional<std::filesystem::path> normalize_save_dialog_path(const nlohmann::json& answer);

// The stored file a result name stands for: a bare name (no folder part, not
// "." or "..", no control character) inside the uploads folder. Raises
// InvalidValueError INVALID_RESULT_NAME otherwise. The file need not exist.
std::filesystem::path result_file_path(std::string_view filename, const std::filesystem::path& upload_dir);

// The name a save dialog proposes or a download is offered under: the page's
// proposal (source name, tool and scale) when it gave a usable one, else the
// stored name; no folder part, no control character and none of the
// characters file systems refuse; with the chosen format's extension when
// there is a choice.
std::string proposed_save_name(std::string_view asked, std::string_view stored, const OutputFormat* format);

// Saves one result to save_path (its folder is created) and answers the path
// written. The launcher sees the uploads folder itself; only when the file
// is not there is it fetched from the local service's "/uploads/<name>" at
// base_url (30 s), which answers only a signed-in page, so a refusal is
// reported as such. InvalidValueError for a refused name, NotFoundError
// when the file is nowhere, std::system_error when the target cannot be
// written.
std::filesystem::path save_result_to_path(std::string_view filename, const std::filesystem::path& save_path,
                                          const std::filesystem::path& upload_dir, const std::string& base_url,
                                          const std::optional<OutputChoice>& choice = std::nullopt);

// "photo.jpg" -> "photo"; forbidden characters become "_", spaces and dots
// are trimmed, and an empty result is EXPORT_FALLBACK_STEM.
std::string safe_export_stem(std::string_view original_name);

// Copies every usable item ({filename, original_name}) into destination_dir
// as <safe stem>_高清结果<ext>, then _2, _3, ... on a name taken (case
// ignored), in the chosen format or the stored one. Answers {success, count,
// skipped, directory, files, error}. Items without a stored file directly
// in the uploads folder are skipped; a failed copy throws.
nlohmann::json copy_batch_results(const nlohmann::json& items, const std::filesystem::path& upload_dir,
                                  const std::filesystem::path& destination_dir,
                                  const std::optional<OutputChoice>& choice = std::nullopt);

}  // namespace lumidrel::desktop
