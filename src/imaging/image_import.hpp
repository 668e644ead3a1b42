#pragma once
// Bringing image files from the desktop into the uploads folder: lists of
// files and folders (walked in a fixed order, with a cap per import), every
// candidate checked by the decoder, and files too large for the cloud tools
// recompressed into JPEG. The upload routes reuse the recompression. Nothing
// here keeps state: every call works only on the file system.
#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/errors.hpp"

namespace lumidrel::imaging {

// Lower case, without the dot.
inline constexpr const auto& SUPPORTED_IMAGE_EXTENSIONS = config::IMAGE_EXTENSIONS;
// Largest file stored unchanged; larger ones are recompressed.
using config::MAX_IMAGE_BYTES;
inline constexpr int MAX_BATCH_FILES = 100;
// Pixel count an image is brought down to before recompression starts.
inline constexpr std::int64_t MAX_IMPORT_IMAGE_PIXELS = 30'000'000;
// The JPEG qualities tried, best first: 92 down to 20 in steps of 4.
inline constexpr std::array<int, 19> JPEG_QUALITY_STEPS = {92, 88, 84, 80, 76, 72, 68, 64, 60, 56,
                                                           52, 48, 44, 40, 36, 32, 28, 24, 20};
inline constexpr double MIN_COMPRESSION_SCALE = 0.2;
inline constexpr int MAX_COMPRESSION_SCALE_STEPS = 40;
inline constexpr double COMPRESSION_SCALE_FACTOR = 0.85;

// Recompression gave up; the message is for the user.
class ImageImportError : public core::InvalidValueError {
 public:
  explicit ImageImportError(std::string message)
      : AppError(core::ErrorKind::InvalidValue, message), InvalidValueError(message) {}
};

struct RecompressedImage {
  std::string jpeg;
  int width = 0;
  int height = 0;
};

// JPEG bytes of at most max_bytes showing the image on white, at the highest
// quality of JPEG_QUALITY_STEPS that fits, shrunk step by step when even
// the lowest does not. Raises ImageImportError "图片分辨率过大，无法压缩" for an
// image the decoder refuses as too large, "图片压缩后仍然超过大小限制" when
// nothing fits, ImageDecodeError for unreadable data.
RecompressedImage recompress_oversized_image(const std::filesystem::path& source, std::int64_t max_bytes);

struct ImportedItem {
  std::string filename;       // stored name in the uploads folder
  std::string original_name;  // what the user knows the file by
  std::uintmax_t size = 0;
  int width = 0;
  int height = 0;
  std::string url;  // "/uploads/" + filename
  nlohmann::json to_json() const;
};

struct ImportResult {
  bool success = false;
  std::string source;  // "image", "paths" or "empty"
  std::vector<ImportedItem> items;
  int skipped = 0;
  std::optional<int> limit;
  std::string error;
  nlohmann::json to_json() const;
};

struct ImportCandidate {
  std::filesystem::path path;
  std::string display_name;  // file name, or path below a copied folder with "/"
};

// Every candidate of the entries, in import order: a file stands for itself;
// a folder gives its files (sorted by case-folded name), then the files of
// each sub-folder in the same order, recursively; anything else stands for
// itself and fails later. Links are followed, but never into a folder that
// has been entered once (device and inode), so a link loop ends and no
// folder's files come twice.
std::vector<ImportCandidate> candidate_paths(const std::vector<std::filesystem::path>& entries);

// Checks one candidate and stores it under a fresh "upload_" name: copied
// byte for byte with its timestamps, or recompressed when it is too large.
// nullopt when it is not an image we take; failures to write pass on.
std::optional<ImportedItem> copy_valid_image(const ImportCandidate& candidate, const std::filesystem::path& upload_dir);

// Imports up to max_files images of the entries (files or folders); every
// candidate beyond the cap, and every one refused, counts as skipped.
ImportResult import_image_paths(const std::vector<std::filesystem::path>& entries,
                                const std::filesystem::path& upload_dir, int max_files = MAX_BATCH_FILES);

}  // namespace lumidrel::imaging
