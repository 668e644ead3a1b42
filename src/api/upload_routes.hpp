#pragma once
// Where every image enters the program and how stored files go back to the
// page: "/api/upload", "/api/upload_batch", "/api/rotate_images", and the
// serving routes "/uploads/<filename>", "/api/download/<filename>",
// "/api/result/<path:filename>", "/api/download_file" and
// "/api/direct_download/<path:filename>". Names from the
// page always go through the upload store, so none reaches outside it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "storage/file_store.hpp"

namespace lumidrel::api {

class ApiApp;

inline constexpr const auto& SUPPORTED_UPLOAD_EXTENSIONS = config::IMAGE_EXTENSIONS;
// Files above this size are recompressed as JPEG, not refused.
inline constexpr std::int64_t MAX_UPLOAD_BYTES = config::MAX_IMAGE_BYTES;
inline constexpr std::size_t MAX_UPLOAD_FILES_PER_REQUEST = 20;
// The most body an upload request brings. A file may arrive well above the
// stored limit (it is recompressed on arrival), so these are generous; bodies
// stream to disk, and a larger one is refused before a byte is read.
inline constexpr std::size_t MAX_UPLOAD_REQUEST_BYTES = 256u << 20;
inline constexpr std::size_t MAX_UPLOAD_BATCH_REQUEST_BYTES = 1u << 30;
inline constexpr std::int64_t MAX_IMAGE_PIXELS = config::MAX_UPLOAD_IMAGE_PIXELS;

// An upload refused with the user's message.
class UploadRefused : public core::AppError {
 public:
  explicit UploadRefused(std::string message) : AppError(core::ErrorKind::InvalidValue, std::move(message)) {}
};

// One uploaded file part. Its name is judged when the part begins; its bytes
// are then written under a freshly allocated name as they stream in (or
// dropped, once the part is refused). Dropping the part deletes its file
// unless it was stored.
class UploadPart {
 public:
  UploadPart(const storage::FileStore& store, std::string client_name);
  void append(std::string_view data);

  // Last path component of the client's file name ("" when there is none).
  const std::string& original_name() const { return original_name_; }

 private:
  friend nlohmann::json store_uploaded_image(const storage::FileStore& store, UploadPart& part);
  std::string original_name_;
  std::optional<std::string> refusal_;
  std::string stored_name_;
  std::unique_ptr<core::NewFileWriter> file_;
};

// Checks and keeps one uploaded part: recompressed when above the size
// limit, refused when empty, unreadable or too large in pixels. Answers the
// upload result record; a refusal throws UploadRefused and leaves no file.
nlohmann::json store_uploaded_image(const storage::FileStore& store, UploadPart& part);

// What a save dialog gave: a path, a cancel (no path, no failure), or a
// dialog that could not be shown or failed (failure says why).
struct SaveDialogAnswer {
  std::optional<std::filesystem::path> path;
  std::string failure;
};
// Shows a save dialog proposing the name; blocks until the user closes it
// (or the dialog's time limit passes).
using SaveDialog = std::function<SaveDialogAnswer(const std::string& proposed_name)>;

struct UploadDeps {
  std::filesystem::path upload_dir;
  // The save dialog of "/api/direct_download"; none: that route answers that
  // saving is not available.
  SaveDialog save_dialog;
};

void register_upload_routes(ApiApp& app, UploadDeps deps);

}  // namespace lumidrel::api
