#include "api/upload_routes.hpp"

#include <algorithm>
#include <deque>
#include <system_error>

#include "api/frame/file_response.hpp"
#include "api/frame/frame.hpp"
#include "core/text.hpp"
#include "desktop/result_output.hpp"
#include "desktop/save_export.hpp"
#include "imaging/image_encode.hpp"
#include "imaging/image_import.hpp"
#include "imaging/image_io.hpp"
#include "imaging/rotation.hpp"

namespace lumidrel::api {

namespace fs = std::filesystem;
namespace im = lumidrel::imaging;

namespace {

constexpr const char* INVALID_IMAGE = "图片文件无效，请重新选择图片";
constexpr const char* UNSUPPORTED_FORMAT = "不支持的格式";
constexpr const char* NO_FILE_CHOSEN = "请选择文件";
constexpr const char* FILE_MISSING = "文件不存在";
constexpr const char* SAVE_FAILED = "保存失败";

std::string last_component(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// Deletes a stored file on the way out unless told to keep it.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(fs::path path) : path_(std::move(path)) {}
  ~RemoveUnlessKept() {
    if (path_.empty()) return;
    std::error_code ignored;  // already gone is fine
    fs::remove(path_, ignored);
  }
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  void reset(fs::path path) {
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
    path_ = std::move(path);
  }
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

// The file parts of a request named `field`, their bytes written as they
// arrive. Parts beyond `max_parts` are counted but never written.
struct ReceivedParts {
  std::deque<UploadPart> parts;
  std::size_t count = 0;
};

ReceivedParts receive_parts(RequestContext& ctx, const storage::FileStore& store, const std::string& field,
                            std::size_t max_parts) {
  ReceivedParts received;
  if (!ctx.is_multipart()) {
    // Nothing to store: the body is read and dropped as it comes.
    ctx.discard_body();
    return received;
  }
  UploadPart* current = nullptr;
  const bool complete = ctx.read_multipart(
      [&](const MultipartHeader& header) {
        current = nullptr;
        if (header.name != field) return true;
        if (++received.count > max_parts) return true;
        current = &received.parts.emplace_back(store, header.filename);
        return true;
      },
      [&](const char* data, std::size_t length) {
        if (current != nullptr) current->append(std::string_view(data, length));
        return true;
      });
  if (!complete) {
    received.parts.clear();  // their files go with them
    throw AppError(ErrorKind::InvalidValue, "请求数据无效");
  }
  return received;
}

nlohmann::json refusal_entry(std::size_t index, const UploadPart& part, const std::string& message) {
  return {{"success", false}, {"index", index}, {"original_name", part.original_name()}, {"error", message}};
}

nlohmann::json copy_json(const im::RotatedCopy& copy) {
  return {{"filename", copy.filename}, {"url", copy.url}, {"width", copy.width}, {"height", copy.height}};
}

// A name field as text; anything that is not text is the empty name, which
// the store refuses.
std::string name_field(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The stored file for a name from the page; refused and missing names look
// the same from outside.
fs::path stored_path(const storage::FileStore& store, const std::string& name) {
  try {
    return store.existing_path(name);
  } catch (const AppError&) {
    throw AppError(ErrorKind::NotFound, FILE_MISSING);
  }
}

}  // namespace

UploadPart::UploadPart(const storage::FileStore& store, std::string client_name) {
  const std::string name(core::trim(client_name));
  original_name_ = last_component(name);
  if (name.empty()) {
    refusal_ = "未选择文件";
    return;
  }
  // Judged by the name alone; the content is examined once it is stored.
  const auto dot = name.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : core::to_lower_ascii(name.substr(dot + 1));
  if (dot == std::string::npos || std::find(SUPPORTED_UPLOAD_EXTENSIONS.begin(), SUPPORTED_UPLOAD_EXTENSIONS.end(),
                                            extension) == SUPPORTED_UPLOAD_EXTENSIONS.end()) {
    refusal_ = UNSUPPORTED_FORMAT;
    return;
  }
  try {
    stored_name_ = storage::FileStore::allocate_name(extension);
    file_ = std::make_unique<core::NewFileWriter>(store.path_for_new(stored_name_));
  } catch (const std::exception&) {
    refusal_ = INVALID_IMAGE;
  }
}

void UploadPart::append(std::string_view data) {
  if (!file_) return;
  try {
    file_->write(data);
  } catch (const std::exception&) {
    file_.reset();  // deletes what was written
    refusal_ = INVALID_IMAGE;
  }
}

nlohmann::json store_uploaded_image(const storage::FileStore& store, UploadPart& part) {
  if (part.refusal_) throw UploadRefused(*part.refusal_);
  std::string name = part.stored_name_;
  fs::path path;
  std::uintmax_t size = 0;
  try {
    path = part.file_->path();
    size = part.file_->size();
    part.file_->close();
  } catch (const std::exception&) {
    throw UploadRefused(INVALID_IMAGE);
  }
  part.file_.reset();
  RemoveUnlessKept stored(path);  // every refusal below leaves nothing behind

  if (size == 0) throw UploadRefused("图片文件为空");
  int width = 0;
  int height = 0;
  try {
    if (size > static_cast<std::uintmax_t>(MAX_UPLOAD_BYTES)) {
      imaging::RecompressedImage jpeg;
      try {
        jpeg = imaging::recompress_oversized_image(path, MAX_UPLOAD_BYTES);
      } catch (const imaging::ImageImportError& e) {
        throw UploadRefused(e.what());
      }
      const std::string jpeg_name = storage::FileStore::allocate_name("jpg");
      const fs::path jpeg_path = store.path_for_new(jpeg_name);
      core::write_new_file(jpeg_path, jpeg.jpeg);  // removes its partial file on failure
      stored.reset(jpeg_path);
      name = jpeg_name;
      path = jpeg_path;
      size = jpeg.jpeg.size();
      width = jpeg.width;
      height = jpeg.height;
    } else {
      try {
        // The pixel count comes from the header, before anything is decoded:
        // a small file declaring a huge canvas is refused without allocating it.
        vips::VImage image = im::open_image_file(path, {.max_pixels = MAX_IMAGE_PIXELS, .sequential = true});
        im::verify_image(image);
        width = image.width();
        height = image.height();
      } catch (const im::ImageTooLargeError& e) {
        throw UploadRefused("图片分辨率（" + std::to_string(e.width()) + "x" + std::to_string(e.height()) +
                            "）过大，请压缩后再上传");
      }
    }
  } catch (const UploadRefused&) {
    throw;
  } catch (const std::exception&) {
    // Unreadable or damaged images and file-system failures alike.
    throw UploadRefused(INVALID_IMAGE);
  }

  stored.keep();
  return {{"success", true}, {"filename", name}, {"original_name", part.original_name()}, {"size", size},
          {"width", width},  {"height", height}, {"url", store.url_prefix() + "/" + name}};
}

namespace {

// The member that the rotation's failure replies carry beside the error.
nlohmann::json not_success() { return {{"success", false}}; }

void upload(RequestContext& ctx, const storage::FileStore& store) {
  ReceivedParts received = receive_parts(ctx, store, "file", 1);
  if (received.parts.empty()) throw AppError(ErrorKind::InvalidValue, NO_FILE_CHOSEN);
  // A refusal is an invalid value: 400 with its message.
  reply_json(ctx.res, 200, store_uploaded_image(store, received.parts.front()));
}

void upload_batch(RequestContext& ctx, const storage::FileStore& store) {
  const nlohmann::json refused_whole = {{"success", false}, {"items", nlohmann::json::array()}};
  ReceivedParts received = receive_parts(ctx, store, "files", MAX_UPLOAD_FILES_PER_REQUEST);
  if (received.count == 0) throw AppError(ErrorKind::InvalidValue, NO_FILE_CHOSEN, {}, refused_whole);
  if (received.count > MAX_UPLOAD_FILES_PER_REQUEST) {
    received.parts.clear();  // nothing is stored
    throw AppError(ErrorKind::InvalidValue, "单次最多上传 " + std::to_string(MAX_UPLOAD_FILES_PER_REQUEST) + " 张图片",
                   {}, refused_whole);
  }
  nlohmann::json items = nlohmann::json::array();
  int accepted = 0;
  int skipped = 0;
  for (std::size_t i = 0; i < received.parts.size(); ++i) {
    UploadPart& part = received.parts[i];
    // One refused file never stops the others: each is answered in its entry.
    try {
      nlohmann::json record = store_uploaded_image(store, part);
      record["index"] = i;
      items.push_back(std::move(record));
      ++accepted;
    } catch (const UploadRefused& e) {
      items.push_back(refusal_entry(i, part, e.what()));
      ++skipped;
    }
  }
  reply_json(ctx.res, 200, {{"success", accepted > 0}, {"accepted", accepted}, {"skipped", skipped}, {"items", items}});
}

void rotate_images(RequestContext& ctx, const storage::FileStore& store) {
  auto body = ctx.json_lenient();
  if (!body || !body->is_object() || body->empty())
    throw AppError(ErrorKind::InvalidValue, "请求数据无效", {}, not_success());
  im::RotationSources sources = {{"original", name_field(body->value("original_filename", nlohmann::json()))}};
  // An empty result name means no result.
  const nlohmann::json result = body->value("result_filename", nlohmann::json());
  if (parse_bool(&result, false)) sources.emplace_back("result", name_field(result));
  const nlohmann::json degrees = body->value("degrees", nlohmann::json());
  nlohmann::json answer = {{"success", true}, {"degrees", degrees}};
  try {
    for (const auto& [role, copy] : im::rotate_stored_images(store, sources, degrees)) answer[role] = copy_json(copy);
  } catch (const storage::StoredFileNotFound&) {
    throw AppError(ErrorKind::NotFound, "图片文件不存在", {}, not_success());
  } catch (const AppError& e) {
    // Refused names, angles and images answer with their own words; any
    // other failure is ours, and goes to the frame.
    if (e.kind() != ErrorKind::InvalidValue) throw;
    const std::string text(core::trim(e.what()));
    throw AppError(ErrorKind::InvalidValue, text.empty() ? "图片旋转失败" : text, {}, not_success());
  }
  reply_json(ctx.res, 200, answer);
}

void serve_inline(RequestContext& ctx, const storage::FileStore& store) {
  send_file(ctx, stored_path(store, ctx.param("filename")));
}

// The page runs in a web view, where following a plain link only shows the
// image: downloads ask for an attachment. With `format` (png, jpeg, webp) the
// result is saved in that format, `quality` (1..100) for the lossy ones; a
// file already in the format goes out as it is, never encoded twice. The
// conversion is the one saving and the batch export use.
void serve_attachment(RequestContext& ctx, const storage::FileStore& store) {
  const std::string& stored = ctx.param("filename");
  const fs::path path = stored_path(store, stored);
  std::optional<desktop::OutputChoice> choice;
  try {
    choice = desktop::output_choice(ctx.query("format").value_or(""), parse_number(ctx.query("quality").value_or("")));
  } catch (const core::InvalidValueError&) {
    throw AppError(ErrorKind::InvalidValue, UNSUPPORTED_FORMAT);
  }
  const std::string name =
      desktop::proposed_save_name(ctx.query("name").value_or(""), stored, choice ? choice->format : nullptr);
  if (!choice) {
    send_file(ctx, path, {.attachment_name = name});
    return;
  }
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw AppError(ErrorKind::NotFound, FILE_MISSING);
  try {
    auto bytes = desktop::convert_for_output(path, *choice);
    if (!bytes) {
      send_file(ctx, path, {.attachment_name = name, .content_type = choice->format->content_type});
      return;
    }
    ctx.res.set_header("Content-Disposition", attachment_disposition(name));
    ctx.res.set_header("Cache-Control", "no-cache");
    ctx.res.set_content(std::move(*bytes), choice->format->content_type);
  } catch (const im::ImageDecodeError&) {
    throw AppError(ErrorKind::InvalidValue, INVALID_IMAGE);
  }
}

// Saves one stored result where the user says, through the save dialog of
// the server process (the page in a plain browser has no other way to a
// chosen folder). A cancel is an answer, not a failure.
void direct_download(RequestContext& ctx, const storage::FileStore& store, const SaveDialog& dialog) {
  const std::string& stored = ctx.param("filename");
  const fs::path path = stored_path(store, stored);
  std::error_code ec;
  // Only bare names stand for stored files: a nested one is refused as any
  // name outside the store is.
  if (stored.find_first_of("/\\") != std::string::npos || !fs::is_regular_file(path, ec))
    throw AppError(ErrorKind::NotFound, FILE_MISSING);
  std::optional<desktop::OutputChoice> choice;
  try {
    choice = desktop::output_choice(ctx.query("format").value_or(""), parse_number(ctx.query("quality").value_or("")));
  } catch (const core::InvalidValueError&) {
    throw AppError(ErrorKind::InvalidValue, UNSUPPORTED_FORMAT);
  }
  if (!dialog)
    throw AppError(ErrorKind::Internal, SAVE_FAILED, {}, {{"success", false}, {"detail", "没有可用的保存对话框"}});
  const std::string proposed =
      desktop::proposed_save_name(ctx.query("name").value_or(""), stored, choice ? choice->format : nullptr);
  const SaveDialogAnswer answer = dialog(proposed);
  if (!answer.failure.empty())
    throw AppError(ErrorKind::Internal, SAVE_FAILED, {}, {{"success", false}, {"detail", answer.failure}});
  if (!answer.path) {
    reply_json(ctx.res, 200, {{"success", false}, {"error", "用户取消"}});
    return;
  }
  try {
    const fs::path saved = desktop::save_result_to_path(stored, *answer.path, store.root(), "", choice);
    reply_json(ctx.res, 200, {{"success", true}, {"path", saved.string()}});
  } catch (const std::exception& e) {
    throw AppError(ErrorKind::Internal, SAVE_FAILED, {}, {{"success", false}, {"detail", e.what()}});
  }
}

// "/uploads/a/b" names no stored file. It is refused as any name outside the
// store is, so the answer does not tell the two apart.
void refuse_nested_name(RequestContext&, const storage::FileStore&) {
  throw AppError(ErrorKind::NotFound, FILE_MISSING);
}

void result_path(RequestContext& ctx, const storage::FileStore& store) {
  const std::string& name = ctx.param("filename");
  reply_json(ctx.res, 200, {{"filepath", stored_path(store, name).string()}, {"filename", name}});
}

void download_file(RequestContext& ctx, const storage::FileStore& store) {
  // The older form passed a whole path; only its last component is used, so
  // it still names a file inside the store.
  std::string name =
      ctx.query("filename").value_or(ctx.query("name").value_or(last_component(ctx.query("path").value_or(""))));
  send_file(ctx, stored_path(store, name), {.attachment_name = last_component(name)});
}

}  // namespace

void register_upload_routes(ApiApp& app, UploadDeps deps) {
  auto store = std::make_shared<const storage::FileStore>(deps.upload_dir);
  auto bind = [store](void (*handler)(RequestContext&, const storage::FileStore&)) -> Handler {
    return [store, handler](RequestContext& ctx) { handler(ctx, *store); };
  };
  const Guard login = app.require_login();
  const Guard limit = app.rate_limit("upload");
  app.add_routes({
      {{"POST"}, "/api/upload", {login, limit}, bind(upload), MAX_UPLOAD_REQUEST_BYTES},
      {{"POST"}, "/api/upload_batch", {login, limit}, bind(upload_batch), MAX_UPLOAD_BATCH_REQUEST_BYTES},
      {{"POST"}, "/api/rotate_images", {login, limit}, bind(rotate_images)},
      {{"GET"}, "/uploads/<filename>", {login}, bind(serve_inline)},
      {{"GET"}, "/uploads/<path:filename>", {login}, bind(refuse_nested_name)},
      {{"GET"}, "/api/download/<filename>", {login}, bind(serve_attachment)},
      {{"GET"}, "/api/download/<path:filename>", {login}, bind(refuse_nested_name)},
      {{"GET"}, "/api/result/<path:filename>", {login}, bind(result_path)},
      {{"GET"}, "/api/download_file", {login}, bind(download_file)},
      {{"GET"},
       "/api/direct_download/<path:filename>",
       {login},
       [store, dialog = deps.save_dialog](RequestContext& ctx) { direct_download(ctx, *store, dialog); }},
  });
}

}  // namespace lumidrel::api
