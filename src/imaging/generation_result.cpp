/*
 * Checks an image-generation result, held in memory or in a file, before it is kept. Both public
 * entry points refuse missing, empty or oversized input first. They then hand an opener to
 * checked_format, which opens it under the pixel cap, decodes it and reports the detected format.
 * judge_format then reconciles that format with the declared Content-Type to choose the extension
 * and the content type passed on. Only how the bytes are opened and measured differs between the
 * two paths.
 */
#include "imaging/generation_result.hpp"

#include <sys/stat.h>

#include <array>
#include <utility>

#include "core/text.hpp"
#include "imaging/image_io.hpp"

namespace lumidrel::imaging {

namespace {

constexpr const char* RESULT_NOT_IMAGE = "管理端返回的结果不是图片";
constexpr const char* RESULT_INVALID = "管理端返回的图片无效";
constexpr const char* RESULT_TOO_LARGE = "管理端返回的图片尺寸超出限制";
constexpr const char* RESULT_FORMAT_MISMATCH = "管理端返回的图片格式与声明不一致";
constexpr const char* RESULT_FORMAT_UNSUPPORTED = "管理端返回的图片格式不支持";

constexpr std::string_view OCTET_STREAM = "application/octet-stream";

struct ResultFormat {
  std::string_view content_type;
  std::string_view extension;
  std::string_view format;
};
// Declared type to extension to format; image/jpeg and image/jpg both map to jpg, so
// format_of_extension("jpg") gives "JPEG" and extension_of_format("JPEG") gives "jpg".
constexpr std::array<ResultFormat, 4> RESULT_FORMATS = {{
    {"image/png", "png", "PNG"},
    {"image/jpeg", "jpg", "JPEG"},
    {"image/jpg", "jpg", "JPEG"},
    {"image/webp", "webp", "WEBP"},
}};

// Keeps the part before the first ';' (the whole value when there is none), trimmed and
// lower-cased: " Image/PNG; q=1" becomes "image/png".
std::string declared_media_type(std::string_view declared) {
  return core::to_lower_ascii(core::trim(declared.substr(0, declared.find(';'))));
}

std::string_view format_of_extension(std::string_view extension) {
  for (const auto& f : RESULT_FORMATS)
    if (f.extension == extension) return f.format;
  // An empty result means the declaration names no format, which judge_format treats as no
  // declaration at all.
  return {};
}

std::string_view extension_of_format(std::string_view format) {
  for (const auto& f : RESULT_FORMATS)
    if (f.format == format) return f.extension;
  return {};
}

// Opens the header under the pixel limit, then decodes every pixel once;
// answers the detected format.
template <typename Open>
std::string checked_format(const Open& open) {
  try {
    vips::VImage image = open(OpenOptions{.max_pixels = IMG2IMG_MAX_RESULT_PIXELS, .sequential = true});
    // A zero width or height is refused with the size message too.
    if (image.width() < 1 || image.height() < 1) throw core::InvalidValueError(RESULT_TOO_LARGE);
    verify_image(image);
    return source_format(image);
  } catch (const ImageTooLargeError&) {
    throw core::InvalidValueError(RESULT_TOO_LARGE);
  } catch (const ImageDecodeError&) {
    throw core::InvalidValueError(RESULT_INVALID);
  }
}

// Traces: declared image/jpeg with detected PNG is refused as a mismatch; octet-stream with WEBP
// gives webp and keeps octet-stream; text/html with PNG gives png and image/png; no declaration
// with an undetected or other format is unsupported.
ValidatedResult judge_format(std::string_view declared_type, std::string_view detected) {
  const std::string media = declared_media_type(declared_type);
  const std::string declared_extension = result_extension_for_type(media);
  const std::string_view declared_format = format_of_extension(declared_extension);
  if (!declared_format.empty() && !detected.empty() && declared_format != detected)
    throw core::InvalidValueError(RESULT_FORMAT_MISMATCH);
  std::string extension = declared_extension.empty() ? std::string(extension_of_format(detected)) : declared_extension;
  if (extension.empty()) throw core::InvalidValueError(RESULT_FORMAT_UNSUPPORTED);
  // The declared type travels on to the page, and the job-file relay answers
  // the bytes under it: only a type that cannot make a browser run the bytes
  // as a page is kept. Anything else becomes the detected image type.
  std::string content_type = (!declared_extension.empty() || media == OCTET_STREAM) ? media : "image/" + extension;
  return {std::move(extension), std::move(content_type)};
}

}  // namespace

std::string result_extension_for_type(std::string_view declared_type) {
  const std::string media = declared_media_type(declared_type);
  for (const auto& f : RESULT_FORMATS)
    if (f.content_type == media) return std::string(f.extension);
  return "";
}

ValidatedResult validate_image_generation_result(std::optional<std::string_view> content,
                                                 std::string_view declared_type) {
  if (!content) throw core::InvalidValueError(RESULT_NOT_IMAGE);
  const std::string_view bytes = *content;
  // Size is checked before any decoding, so an oversized answer never reaches the image library.
  if (bytes.empty() || bytes.size() > static_cast<std::uint64_t>(IMG2IMG_MAX_RESULT_BYTES))
    throw core::InvalidValueError(RESULT_INVALID);
  const std::string detected =
      checked_format([bytes](const OpenOptions& options) { return open_image(bytes, options); });
  return judge_format(declared_type, detected);
}

ValidatedResult validate_image_generation_result_file(const std::filesystem::path& path,
                                                      std::string_view declared_type) {
  struct stat st {};
  // A missing path, a directory or any other non-regular file is treated like an answer with no
  // bytes.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw core::InvalidValueError(RESULT_NOT_IMAGE);
  if (st.st_size <= 0 || static_cast<std::int64_t>(st.st_size) > IMG2IMG_MAX_RESULT_BYTES)
    throw core::InvalidValueError(RESULT_INVALID);
  const std::string detected =
      checked_format([&path](const OpenOptions& options) { return open_image_file(path, options); });
  return judge_format(declared_type, detected);
}

}  // namespace lumidrel::imaging
