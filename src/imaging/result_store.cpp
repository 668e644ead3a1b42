#include "imaging/result_store.hpp"

#include <sys/stat.h>

#include <system_error>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "imaging/image_encode.hpp"
#include "imaging/image_io.hpp"
#include "imaging/thumbnail.hpp"

namespace lumidrel::imaging {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t RESULT_NAME_RANDOM_BYTES = 16;  // 32 hex digits

std::string fresh_result_name(std::string_view extension) {
  return std::string(IMG2IMG_RESULT_PREFIX) + core::random_hex(RESULT_NAME_RANDOM_BYTES) + "." + std::string(extension);
}

std::optional<std::string> thumbnail_jpeg_of(const vips::VImage& preview) {
  // Transparent areas become white, as the page shows them on its light
  // checkerboard; a plain drop of the alpha band would show whatever colour
  // the generator left under it.
  return encode_image(flatten_on_white(preview), {.format = ImageFormat::jpeg, .quality = IMG2IMG_THUMB_JPEG_QUALITY});
}

// Modification time in nanoseconds of a regular file; nullopt otherwise.
std::optional<long long> modified_ns(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

// Whether `name` is stem + "-" + digits + ".jpg": a preview of that stem,
// and not of a longer stem that starts like it.
bool is_thumbnail_of(std::string_view name, std::string_view stem) {
  constexpr std::string_view suffix = ".jpg";
  if (name.size() < stem.size() + 1 + 1 + suffix.size()) return false;
  if (name.substr(0, stem.size()) != stem || name[stem.size()] != '-') return false;
  if (name.substr(name.size() - suffix.size()) != suffix) return false;
  const std::string_view digits = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - suffix.size());
  return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

nlohmann::json StoredResult::answer() const {
  nlohmann::json out = {
      {"success", true}, {"filename", filename}, {"url", "/uploads/" + filename}, {"content_type", content_type}};
  if (index) out["index"] = *index;
  return out;
}

PendingResultFile::~PendingResultFile() {
  if (path_.empty()) return;
  std::error_code ignored;  // never created, or already moved away
  fs::remove(path_, ignored);
}

std::optional<std::string> make_thumbnail_jpeg(std::string_view image_bytes) {
  try {
    return thumbnail_jpeg_of(thumbnail_image(image_bytes, IMG2IMG_THUMB_MAX_EDGE));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> make_thumbnail_jpeg_file(const fs::path& path) {
  try {
    return thumbnail_jpeg_of(thumbnail_image_file(path, IMG2IMG_THUMB_MAX_EDGE));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Img2ImgResultStore::Img2ImgResultStore(const fs::path& upload_dir) : files_(upload_dir) {}

StoredResult Img2ImgResultStore::store_bytes(std::string_view bytes, const ValidatedResult& result,
                                             std::optional<std::int64_t> index) const {
  const std::string name = fresh_result_name(result.extension);
  const fs::path target = files_.path_for_new(name);
  const fs::path temporary =
      target.parent_path() / ("." + name + "." + core::random_hex(RESULT_NAME_RANDOM_BYTES) + ".tmp");
  core::write_file_atomic_via(target, temporary, bytes);
  return {name, result.content_type, index};
}

PendingResultFile Img2ImgResultStore::new_pending_file() const {
  fs::create_directories(files_.root());
  return PendingResultFile(files_.root() /
                           (".img2img-incoming." + core::random_hex(RESULT_NAME_RANDOM_BYTES) + ".tmp"));
}

StoredResult Img2ImgResultStore::store_file(PendingResultFile& pending, const ValidatedResult& result,
                                            std::optional<std::int64_t> index) const {
  // Only a file of our own folder: a rename elsewhere could cross file
  // systems, and nothing outside the store is ours to move.
  if (pending.path().parent_path() != files_.root())
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "pending result outside the store");
  const std::string name = fresh_result_name(result.extension);
  core::move_file_into_place(pending.path(), files_.path_for_new(name));
  pending.path_.clear();
  return {name, result.content_type, index};
}

std::string Img2ImgResultStore::job_result_stem(std::string_view source, std::int64_t job_id, std::int64_t index) {
  // The service's address (or account) enters as a short digest: a stem must
  // stay a plain file name whatever the source holds.
  const std::string tag = core::to_hex(core::sha256(source)).substr(0, 8);
  return std::string(IMG2IMG_RESULT_PREFIX) + "job" + tag + "-" + std::to_string(job_id) + "-" + std::to_string(index);
}

std::optional<StoredResult> Img2ImgResultStore::find_job_result(std::string_view stem, std::int64_t index) const {
  for (const char* extension : {"png", "jpg", "webp"}) {
    const std::string name = std::string(stem) + "." + extension;
    const fs::path path = files_.root() / name;
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return StoredResult{name, core::image_content_type_for(path), index};
  }
  return std::nullopt;
}

StoredResult Img2ImgResultStore::store_job_result(PendingResultFile& pending, const ValidatedResult& result,
                                                  std::string_view stem, std::int64_t index) const {
  if (pending.path().parent_path() != files_.root())
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "pending result outside the store");
  const std::string name = std::string(stem) + "." + result.extension;
  core::move_file_into_place(pending.path(), files_.path_for_new(name));
  pending.path_.clear();
  return {name, result.content_type, index};
}

std::optional<std::string> Img2ImgResultStore::thumbnail(const fs::path& stored_path) const {
  if (stored_path.parent_path() != files_.root()) return std::nullopt;
  const auto version = modified_ns(stored_path);
  if (!version) return std::nullopt;
  const fs::path cached = thumbnail_dir() / (stored_path.stem().string() + "-" + std::to_string(*version) + ".jpg");
  if (auto bytes = core::try_read_file(cached); bytes && !bytes->empty()) return bytes;
  auto made = make_thumbnail_jpeg_file(stored_path);
  if (!made) return std::nullopt;
  try {
    fs::create_directories(thumbnail_dir());
    core::write_file_atomic(cached, *made);
  } catch (const std::exception&) {
    // The preview is still answered; the next request makes it again.
  }
  return made;
}

void Img2ImgResultStore::remove_thumbnails(const fs::path& stored_path) const {
  // Files in subfolders never get previews; their stems may equal another's.
  if (stored_path.parent_path() != files_.root()) return;
  const std::string stem = stored_path.stem().string();
  std::error_code ec;
  for (fs::directory_iterator it(thumbnail_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_thumbnail_of(it->path().filename().string(), stem)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

}  // namespace lumidrel::imaging
