#pragma once
// Turning stored images by a quarter or half turn. The stored files are never
// touched: rotated copies are written under new names in the store and their
// names answered, so the page simply switches to the new addresses. When an
// image and its result are turned together, both copies appear or neither.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "core/errors.hpp"
#include "storage/file_store.hpp"

namespace lumidrel::imaging {

// Width × height of a source above which rotation is refused unread.
inline constexpr std::int64_t ROTATION_MAX_IMAGE_PIXELS = 2 * config::MAX_UPLOAD_IMAGE_PIXELS;

// A refusal of the request or of an image, with the user's message.
class ImageRotationError : public core::InvalidValueError {
 public:
  explicit ImageRotationError(std::string message)
      : AppError(core::ErrorKind::InvalidValue, message), InvalidValueError(message) {}
};

struct RotatedCopy {
  std::string filename;  // "rotated_" + 32 hex digits + the source's extension
  std::string url;       // the store's URL prefix + "/" + filename
  int width = 0;
  int height = 0;
};

// Role ("original", "result") → stored name, in the order the copies are made.
using RotationSources = std::vector<std::pair<std::string, std::string>>;
using RotatedCopies = std::vector<std::pair<std::string, RotatedCopy>>;

// Turns every source clockwise by `degrees` (an integer 90, 180 or 270, as the
// page sent it) after putting it upright by its EXIF orientation. Raises
// ImageRotationError with the user's message, the store's name errors,
// StoredFileNotFound for a missing source, ImageDecodeError for an unreadable
// one, or a file-system error; after any failure no copy or temporary file of
// the request remains.
RotatedCopies rotate_stored_images(const storage::FileStore& store, const RotationSources& sources,
                                   const nlohmann::json& degrees);

}  // namespace lumidrel::imaging
