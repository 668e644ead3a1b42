#pragma once
// The format a result leaves the program in. The page remembers the user's
// choice (PNG, JPEG or WEBP, with a quality for the lossy two) and sends it
// with every download, save and export; all three convert through here, so
// a result looks the same whichever way it went out.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/image_encode.hpp"

namespace lumidrel::desktop {

struct OutputFormat {
  const char* name;  // as the page asks for it: "png", "jpeg", "webp"
  imaging::ImageFormat format;
  const char* source_format;  // as imaging::source_format names it
  const char* extension;      // with the dot
  const char* content_type;
};

inline constexpr int DEFAULT_OUTPUT_QUALITY = 92;

// The user's choice for one result.
struct OutputChoice {
  const OutputFormat* format;
  int quality = DEFAULT_OUTPUT_QUALITY;  // 1..100, JPEG and WEBP only
};

inline constexpr const char* UNSUPPORTED_OUTPUT_FORMAT = "不支持的输出格式";

// The choice the page asked for: nullopt when `format` is empty (the file
// goes out as it is stored); "jpg" names JPEG; the quality is clamped to
// 1..100, the default when missing. An unknown format raises
// InvalidValueError UNSUPPORTED_OUTPUT_FORMAT.
std::optional<OutputChoice> output_choice(std::string_view format, std::optional<double> quality);

// The stored file in the chosen format: nullopt when it already is in that
// format (it goes out unchanged, never encoded twice), else the encoded
// bytes. Transparency becomes white in JPEG. ImageDecodeError for a file
// that is no readable image.
std::optional<std::string> convert_for_output(const std::filesystem::path& source, const OutputChoice& choice);

// `name` with its image extension (if any) replaced by the format's.
std::string with_output_extension(const std::string& name, const OutputFormat& format);

// Writes the source to target: copied with its timestamps when no choice was
// made or the file already is in the chosen format, else converted. The
// target appears whole or not at all. std::system_error when it cannot be
// written, ImageDecodeError as above.
void write_result_file(const std::filesystem::path& source, const std::filesystem::path& target,
                       const std::optional<OutputChoice>& choice);

// Copies a file with its timestamps (and permission bits) through a
// temporary name beside the target, replacing an existing target.
void copy_file_with_times(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace lumidrel::desktop
