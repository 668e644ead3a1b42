#pragma once
// The check every image-generation result passes before it is kept or passed
// on: the service's answer is outside input, so its size, format and pixel
// count are judged here, by the bytes and not by what the answer claims.
//
// Accepted results and the content types that may declare them:
//   image/png               png   PNG
//   image/jpeg, image/jpg   jpg   JPEG
//   image/webp              webp  WEBP
// Any other declared type (application/octet-stream, none at all) leaves the
// choice to the detected format.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace lumidrel::imaging {

inline constexpr std::int64_t IMG2IMG_MAX_RESULT_BYTES = 2'147'483'648;
inline constexpr std::int64_t IMG2IMG_MAX_RESULT_PIXELS = 32'000'000;

// What a result turned out to be.
struct ValidatedResult {
  std::string extension;  // "png", "jpg" or "webp"
  // The declared media type when it is one of the table's or
  // application/octet-stream; else (none declared, or a type such as
  // text/html that a browser would act on) "image/" + extension.
  std::string content_type;
};

// The extension a declared Content-Type value names (the media type before
// any ";", trimmed and lower-cased); "" when it names none of ours.
std::string result_extension_for_type(std::string_view declared_type);

// Validates result bytes; nullopt stands for an answer that carried no bytes.
// Refusals are core::InvalidValueError with these messages:
//   no bytes                                        "管理端返回的结果不是图片"
//   empty, above IMG2IMG_MAX_RESULT_BYTES, not an image we read,
//   truncated or corrupt                            "管理端返回的图片无效"
//   above IMG2IMG_MAX_RESULT_PIXELS                 "管理端返回的图片尺寸超出限制"
//   declared format other than the detected one     "管理端返回的图片格式与声明不一致"
//   no png, jpg or webp either way                  "管理端返回的图片格式不支持"
// The pixel count is read from the header, before any pixel is decoded: a
// small answer declaring a huge canvas never gets its canvas allocated. Then
// every pixel is decoded once, streaming, so damage anywhere is caught.
ValidatedResult validate_image_generation_result(std::optional<std::string_view> content,
                                                 std::string_view declared_type);

// The same for a result already on disk (a download streamed to a file),
// read as it is checked and never held whole in memory. A path with no
// regular file behind it counts as no bytes.
ValidatedResult validate_image_generation_result_file(const std::filesystem::path& path,
                                                      std::string_view declared_type);

}  // namespace lumidrel::imaging
