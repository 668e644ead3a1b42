#pragma once
// The local store of image-workspace results: validated results kept in the
// uploads folder under fresh names, with a cache of small JPEG previews.
// The service keeps its copies only for a while; these are the user's.
//
// A result is "img2img-" + 32 hex digits + "." + extension. It is written to
// a hidden sibling ("." + name + "." + 32 hex digits + ".tmp") and renamed
// over its name in one step, so a reader never sees half a file; a result
// that arrived as a file (a download, an upload streamed to disk) is renamed
// into place without being read again.
//
// Previews live in ".thumbnails" inside the uploads folder, one per version
// of a file: stem + "-" + modification time in nanoseconds + ".jpg", so a
// replaced file never shows a stale preview.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/generation_result.hpp"
#include "storage/file_store.hpp"

namespace lumidrel::imaging {

inline constexpr std::string_view IMG2IMG_RESULT_PREFIX = "img2img-";
inline constexpr std::string_view THUMBNAIL_DIR_NAME = ".thumbnails";
inline constexpr int IMG2IMG_THUMB_MAX_EDGE = 160;
inline constexpr int IMG2IMG_THUMB_JPEG_QUALITY = 80;

// A result in the store.
struct StoredResult {
  std::string filename;
  std::string content_type;
  std::optional<std::int64_t> index;  // its place among a job's results, when it has one

  // {"success": true, "filename", "url": "/uploads/" + filename,
  //  "content_type"[, "index"]}
  nlohmann::json answer() const;
};

// A temporary file in the store's folder for a result on its way in: written
// by its owner, checked, then handed to Img2ImgResultStore::store_file. The
// file is removed when the object goes, unless it was stored.
class PendingResultFile {
 public:
  explicit PendingResultFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~PendingResultFile();
  PendingResultFile(PendingResultFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PendingResultFile& operator=(PendingResultFile&&) = delete;
  PendingResultFile(const PendingResultFile&) = delete;
  PendingResultFile& operator=(const PendingResultFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  friend class Img2ImgResultStore;
  std::filesystem::path path_;
};

// JPEG bytes of a preview fitting within IMG2IMG_THUMB_MAX_EDGE² (never
// enlarged, flattened onto white as RGB, quality 80); nullopt when none can
// be made. Results are checked before they get here, so the image layer's
// own pixel limit is the one that applies.
std::optional<std::string> make_thumbnail_jpeg(std::string_view image_bytes);
std::optional<std::string> make_thumbnail_jpeg_file(const std::filesystem::path& path);

class Img2ImgResultStore {
 public:
  explicit Img2ImgResultStore(const std::filesystem::path& upload_dir);

  // The uploads folder's resolution of names from the page.
  const storage::FileStore& files() const { return files_; }

  // Writes bytes that passed validate_image_generation_result under a fresh
  // name with the validated extension. Throws std::system_error (nothing is
  // left behind) when it cannot be written.
  StoredResult store_bytes(std::string_view bytes, const ValidatedResult& result,
                           std::optional<std::int64_t> index = std::nullopt) const;

  // A fresh hidden temporary name in the store's folder
  // (".img2img-incoming." + 32 hex digits + ".tmp"); nothing is created.
  PendingResultFile new_pending_file() const;
  // Moves a pending file that passed validate_image_generation_result_file
  // into the store under a fresh name (flushed, then one rename). Throws
  // std::system_error when it cannot; the pending file then still goes with
  // its object.
  StoredResult store_file(PendingResultFile& pending, const ValidatedResult& result,
                          std::optional<std::int64_t> index = std::nullopt) const;

  // A service job's result k is kept once, under a name its job and index
  // decide ("img2img-job" + job id + "-" + k + "." + extension), so fetching
  // the job's results again finds what is already here instead of storing
  // copies. `source` keeps the results of different services apart.
  static std::string job_result_stem(std::string_view source, std::int64_t job_id, std::int64_t index);
  // The stored result with that stem (any result extension), if there is one.
  std::optional<StoredResult> find_job_result(std::string_view stem, std::int64_t index) const;
  // As store_file, under stem + "." + extension; a file already there is
  // replaced in one rename (both hold the same result).
  StoredResult store_job_result(PendingResultFile& pending, const ValidatedResult& result, std::string_view stem,
                                std::int64_t index) const;

  // The preview of a stored file (a resolved path inside the folder): the
  // cached one for the file's current version, else a fresh one, which is
  // then cached (a failed cache write is ignored). nullopt when no preview
  // can be made, or for a file in a subfolder, whose preview name could
  // clash with another's.
  std::optional<std::string> thumbnail(const std::filesystem::path& stored_path) const;
  // Removes every cached preview of the file (all versions); failures are
  // ignored.
  void remove_thumbnails(const std::filesystem::path& stored_path) const;

  std::filesystem::path thumbnail_dir() const { return files_.root() / THUMBNAIL_DIR_NAME; }

 private:
  storage::FileStore files_;
};

}  // namespace lumidrel::imaging
