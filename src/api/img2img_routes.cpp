#include "api/img2img_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "api/file_response.hpp"
#include "api/frame.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "imaging/generation_result.hpp"
#include "imaging/generation_sizes.hpp"
#include "imaging/result_store.hpp"
#include "imaging/source_canvas.hpp"
#include "net/http_client.hpp"
#include "storage/img2img_history.hpp"

namespace lumidrel::api {

namespace fs = std::filesystem;
namespace im = lumidrel::imaging;
namespace ag = lumidrel::admin_client;

namespace {
// Named as well: the library builds as one unit, where these short names
// would meet their namesakes in the other route files.
namespace img2img {

constexpr const char* INVALID_REQUEST = "INVALID_REQUEST";
constexpr const char* INVALID_CHUNK = "INVALID_CHUNK";
constexpr const char* JOB_NOT_FOUND = "JOB_NOT_FOUND";
constexpr const char* INVALID_IMAGE = "INVALID_IMAGE";
constexpr const char* INVALID_MASK = "INVALID_MASK";
constexpr const char* INVALID_RESULT = "INVALID_RESULT";
constexpr const char* INVALID_PROVIDER_RESULT = "INVALID_PROVIDER_RESULT";

constexpr const char* REQUEST_INVALID = "请求数据无效";
constexpr const char* RECEIPT_INVALID = "任务回报参数无效";
constexpr const char* RESULT_SAVE_FAILED = "结果图片保存失败";
// Results and previews may be kept by the web view for a while: a stored
// name is never written twice, and a preview's name changes with its file.
constexpr const char* RESULT_CACHE_CONTROL = "private, max-age=300";

// Every refusal of these routes carries "success": false beside its error.
[[noreturn]] void refuse(ErrorKind kind, const std::string& message, const std::string& code) {
  throw AppError(kind, message, code, {{"success", false}});
}
[[noreturn]] void refuse(const std::string& message, const std::string& code) {
  refuse(ErrorKind::InvalidValue, message, code);
}

// A failure's own words when it has some, else the route's.
std::string message_or(const std::exception& e, const char* fallback) {
  const std::string_view text = core::trim(e.what());
  return text.empty() ? std::string(fallback) : std::string(text);
}

// The body as a JSON object, or the route's refusal.
json request_object(RequestContext& ctx, const char* code) {
  auto body = ctx.json_lenient();
  if (!body || !body->is_object()) refuse(REQUEST_INVALID, code);
  return std::move(*body);
}

// A query flag: 1, on, yes or true after trimming and lower-casing.
bool query_flag(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string v = core::to_lower_ascii(core::trim(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// A member as text: text as it is, nothing as "", any other value as its
// JSON form.
std::string text_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// A finite decimal number filling the whole text (surrounding spaces and
// one leading "+" allowed).
std::optional<double> parse_number(std::string_view text) {
  text = core::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == ' ') return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// A whole number from JSON: an integer, a number cut toward zero, a boolean
// as 1 or 0, or text holding a decimal integer; nullopt for anything else.
std::optional<std::int64_t> whole_number(const json& v) {
  constexpr double LIMIT = 9.2e18;  // inside int64 on both sides
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > LIMIT) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    std::string_view text = core::trim(v.get_ref<const std::string&>());
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// The whole part of a number, from a JSON number or numeric text.
std::optional<std::int64_t> whole_part(const json& v) {
  if (v.is_string()) {
    auto d = parse_number(v.get_ref<const std::string&>());
    if (!d || std::fabs(*d) > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(*d));
  }
  return whole_number(v);
}

// Truthiness as the page's values carry it: false, 0, "", [] and {} are
// false; everything else true.
bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// Four comma-separated finite numbers.
std::optional<im::CropBox> parse_crop_box(std::string_view text) {
  const auto parts = core::split(core::trim(text), ',');
  if (parts.size() != 4) return std::nullopt;
  im::CropBox box{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto v = parse_number(parts[i]);
    if (!v) return std::nullopt;
    box[i] = *v;
  }
  return box;
}

// The content types local results are answered with.
std::string local_result_type(const fs::path& path) {
  const std::string ext = core::to_lower_ascii(path.extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  return "application/octet-stream";
}

// Strict standard base64 of a member ("" when it is empty or absent); the
// route's refusal for anything else.
std::string decoded_member(const json& body, const char* key, const char* invalid_message) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  if (!it->is_string()) refuse(invalid_message, INVALID_REQUEST);
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty()) return "";
  try {
    return core::base64_decode(text);
  } catch (const std::exception&) {
    refuse(invalid_message, INVALID_REQUEST);
  }
}

// ---- relaying the image-generation service -----------------------------------------

constexpr std::array<std::string_view, 5> PERSIST_REPORT_EVENTS = {"persist_ok", "restore_ok", "unrecoverable",
                                                                   "persist_failed", "restore_failed"};
constexpr std::array<std::string_view, 4> EDGE_RECEIPT_STATUSES = {"failed", "queued", "completed", "processing"};
constexpr std::size_t DOWNLOAD_PIECE_BYTES = 64 * 1024;

// A service failure as the page reads it: the service's status, code and
// message, and the members of its answer that tell the page what to do next.
void image_generation_client_error_response(Response& res, const ag::ImageGenerationClientError& error) {
  json body = {{"success", false}, {"error", error.message()}, {"code", error.code()}};
  for (const char* key : {"id", "status", "resubmit_required"})
    if (auto it = error.payload().find(key); it != error.payload().end()) body[key] = *it;
  const int status = error.status_code();
  reply_json(res, status >= 400 && status <= 599 ? status : 503, body);
}

// The status a relayed answer goes out with: the service's own, else the
// route's.
int image_generation_response_status(int status, int fallback) {
  return status >= 200 && status <= 599 ? status : fallback;
}

void relay_answer(RequestContext& ctx, const ag::ImageGenerationClientResponse& answer, int fallback = 200) {
  reply_json(ctx.res, image_generation_response_status(answer.status_code, fallback), answer.payload);
}

std::string trimmed(const json& obj, const char* key) { return std::string(core::trim(text_of(obj, key))); }
std::string lowered(const json& obj, const char* key) { return core::to_lower_ascii(core::trim(text_of(obj, key))); }

// An optional whole-number member: its default when absent or null, else the
// number or the route's refusal naming the member.
std::int64_t whole_member(const json& body, const char* key, std::int64_t fallback, const char* code) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  auto n = whole_number(*it);
  if (!n) refuse(std::string(key) + " 不是有效的整数", code);
  return *n;
}

// Whole decimal digits of a path segment; nothing when they overflow.
std::optional<std::int64_t> path_number(std::string_view digits) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return std::nullopt;
  return n;
}

[[noreturn]] void job_not_found(const char* message = "任务不存在") {
  refuse(ErrorKind::NotFound, message, JOB_NOT_FOUND);
}

std::int64_t job_id_of(RequestContext& ctx) {
  auto id = path_number(ctx.param("job_id"));
  if (!id) job_not_found();
  return *id;
}

bool job_completed(const json& job) {
  auto it = job.find("status");
  return it != job.end() && it->is_string() &&
         core::to_lower_ascii(core::trim(it->get_ref<const std::string&>())) == "completed";
}

// Replaces every occurrence of `from` in `text`.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// A result's address built from the grant's gateway and result path. The
// edge job id is percent-encoded: it comes from the page and must stay one
// path segment, whatever it holds.
std::string edge_result_url(std::string gateway_url, std::string_view result_path, const std::string& edge_job_id,
                            std::int64_t index) {
  while (!gateway_url.empty() && gateway_url.back() == '/') gateway_url.pop_back();
  while (!result_path.empty() && result_path.front() == '/') result_path.remove_prefix(1);
  std::string path = replace_all(std::string(result_path), "{job_id}", net::url_encode(edge_job_id));
  return gateway_url + "/" + replace_all(std::move(path), "{index}", std::to_string(index));
}

// Answers a fetched file from disk. The descriptor is opened before the
// temporary name goes, so the reply streams from it after the handler
// returns; the bytes are never held whole in memory.
void send_download(RequestContext& ctx, const fs::path& path, int status, const std::string& content_type) {
  struct Descriptor {
    explicit Descriptor(int d) : fd(d) {}
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
  };
  auto file = std::make_shared<Descriptor>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (file->fd < 0 || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw std::system_error(std::make_error_code(std::errc::io_error), "downloaded file unreadable");
  ctx.res.status = status;
  ctx.res.set_header("X-Content-Type-Options", "nosniff");
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return ctx.res.set_content("", content_type);
  ctx.res.set_content_provider(size, content_type, [file](std::size_t offset, std::size_t want, const ChunkSink& sink) {
    std::vector<char> buf(std::min(want, DOWNLOAD_PIECE_BYTES));
    ssize_t n = -1;
    do {
      n = ::pread(file->fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    return sink(buf.data(), static_cast<std::size_t>(n));
  });
}

// The form of a server-side job as it arrived.
struct TaskForm {
  std::map<std::string, std::string> fields;  // the first value of each name
  std::optional<ag::ImageGenerationFilePart> main_image;
  std::optional<ag::ImageGenerationFilePart> mask;
  std::vector<ag::ImageGenerationFilePart> references;
};

class Img2ImgRoutes {
 public:
  explicit Img2ImgRoutes(Img2ImgDeps deps)
      : results_(deps.upload_dir), history_(std::move(deps.db)), service_(deps.image_generation) {}

  void local_result(RequestContext& ctx) {
    const fs::path path = resolve_result(ctx);
    if (query_flag(ctx.query("thumb"))) {
      // Without a preview the full image is answered instead.
      if (auto preview = results_.thumbnail(path)) {
        ctx.res.status = 200;
        ctx.res.set_header("Cache-Control", RESULT_CACHE_CONTROL);
        ctx.res.set_header("X-Content-Type-Options", "nosniff");
        ctx.res.set_content(std::move(*preview), "image/jpeg");
        return;
      }
    }
    try {
      send_file(ctx, path, {.content_type = local_result_type(path), .cache_control = RESULT_CACHE_CONTROL});
    } catch (const AppError& e) {
      if (e.kind() != ErrorKind::NotFound) throw;
      result_not_found();  // gone since it was resolved
    }
  }

  void delete_local_result(RequestContext& ctx) {
    const fs::path path = resolve_result(ctx);
    std::error_code ec;
    if (!fs::remove(path, ec) || ec) {
      const std::string text = ec ? ec.message() : "";
      refuse(ErrorKind::Internal, text.empty() ? "结果文件删除失败" : text, "RESULT_DELETE_FAILED");
    }
    results_.remove_thumbnails(path);
    reply_json(ctx.res, 200, {{"success", true}, {"filename", ctx.param("filename")}});
  }

  void prepare_main(RequestContext& ctx) {
    const json body = request_object(ctx, INVALID_REQUEST);
    auto main_member = body.find("main_b64");
    if (main_member == body.end() || main_member->is_null() ||
        (main_member->is_string() && main_member->get_ref<const std::string&>().empty()))
      refuse("缺少主图", INVALID_REQUEST);
    const std::string main = decoded_member(body, "main_b64", "主图数据无效");
    const std::string mask = decoded_member(body, "mask_b64", "遮罩数据无效");

    // The image layer reads each header before decoding and refuses a canvas
    // beyond its pixel limit, so a few bytes of base64 cannot claim gigabytes.
    im::PreparedSourceImage prepared;
    try {
      prepared = im::prepare_source_image(main, text_of(body, "ratio"), text_of(body, "resolution"), true);
    } catch (const AppError& e) {
      refuse(message_or(e, "图片处理失败"), INVALID_IMAGE);
    } catch (const std::exception&) {
      refuse("图片处理失败", INVALID_IMAGE);
    }
    const im::PixelSize canvas = im::parse_size_text(prepared.size).value_or(im::PixelSize{});

    std::string mask_png = prepared.mask_bytes.value_or("");
    if (!mask.empty()) {
      try {
        if (!prepared.content_box) throw std::runtime_error("");
        mask_png = im::reflow_mask_to_canvas(mask, *prepared.content_box, canvas);
      } catch (const AppError& e) {
        refuse(message_or(e, "遮罩尺寸与主图不一致"), INVALID_MASK);
      } catch (const std::exception&) {
        refuse("遮罩尺寸与主图不一致", INVALID_MASK);
      }
    }

    json crop_box = nullptr;
    if (prepared.crop_box) crop_box = json(std::vector<double>(prepared.crop_box->begin(), prepared.crop_box->end()));
    const std::int64_t divisor = std::max<std::int64_t>(1, std::gcd(canvas.width, canvas.height));
    reply_json(
        ctx.res, 200,
        {{"success", true},
         {"prepared_b64", core::base64_encode(prepared.image_bytes)},
         {"mask_b64", mask_png.empty() ? std::string() : core::base64_encode(mask_png)},
         {"crop_box", crop_box},
         {"canvas_size", prepared.size},
         {"canvas_ratio", std::to_string(canvas.width / divisor) + ":" + std::to_string(canvas.height / divisor)}});
  }

  void crop_result(RequestContext& ctx) {
    const std::string& bytes = ctx.body();
    if (bytes.empty()) refuse("缺少图片数据", INVALID_REQUEST);
    const auto box = parse_crop_box(ctx.query("box").value_or(""));
    if (!box) refuse("裁切框无效", INVALID_REQUEST);
    std::string png;
    try {
      png = im::crop_to_box(bytes, *box);
    } catch (const AppError& e) {
      refuse(message_or(e, "裁切失败"), INVALID_PROVIDER_RESULT);
    } catch (const std::exception&) {
      refuse("裁切失败", INVALID_PROVIDER_RESULT);
    }
    ctx.res.status = 200;
    ctx.res.set_content(std::move(png), "image/png");
  }

  void materialize_result(RequestContext& ctx) {
    if (!ctx.is_multipart()) {
      ctx.discard_body();
      refuse("请选择结果图片", INVALID_RESULT);
    }
    // The part streams to a hidden file beside the store, checked there and
    // renamed into place: a result of gigabytes never sits in memory.
    im::PendingResultFile pending = results_.new_pending_file();
    std::unique_ptr<core::NewFileWriter> writer;
    bool seen = false;
    bool receiving = false;
    bool too_large = false;
    bool write_failed = false;
    std::string declared_type;
    std::uint64_t received = 0;
    const bool complete = ctx.read_multipart(
        [&](const MultipartHeader& header) {
          receiving = !seen && header.name == "file";
          if (!receiving) return true;
          seen = true;
          declared_type = header.content_type;
          try {
            writer = std::make_unique<core::NewFileWriter>(pending.path());
          } catch (const std::exception&) {
            write_failed = true;
          }
          return true;
        },
        [&](const char* data, std::size_t length) {
          if (!receiving || too_large || write_failed) return true;
          received += length;
          if (received > static_cast<std::uint64_t>(im::IMG2IMG_MAX_RESULT_BYTES)) {
            too_large = true;
            writer.reset();  // drops what was written
            return true;
          }
          try {
            writer->write(std::string_view(data, length));
          } catch (const std::exception&) {
            write_failed = true;
            writer.reset();
          }
          return true;
        });
    if (!seen) refuse("请选择结果图片", INVALID_RESULT);
    if (!complete) refuse(REQUEST_INVALID, INVALID_RESULT);
    if (too_large) refuse("结果图片过大", INVALID_RESULT);
    try {
      if (write_failed) throw std::system_error(std::make_error_code(std::errc::io_error));
      writer->close();
    } catch (const std::exception&) {
      refuse(RESULT_SAVE_FAILED, INVALID_RESULT);
    }

    im::ValidatedResult validated;
    try {
      validated = im::validate_image_generation_result_file(pending.path(), declared_type);
    } catch (const AppError& e) {
      refuse(e.what(), INVALID_RESULT);
    }
    im::StoredResult stored;
    try {
      stored = results_.store_file(pending, validated);
    } catch (const std::exception&) {
      refuse(RESULT_SAVE_FAILED, INVALID_RESULT);
    }
    reply_json(ctx.res, 200, stored.answer());
  }

  // ---- relayed to the image-generation service ----

  void config(RequestContext& ctx) {
    const std::string known(core::trim(ctx.query("known_version").value_or("")));
    auto answer = service_.get_image_generation_config_from_admin(known);
    if (!answer) return reply_json(ctx.res, 200, {{"success", true}, {"unchanged", true}, {"config_version", known}});
    relay_answer(ctx, *answer);
  }

  void edge_grant(RequestContext& ctx) {
    const json body = request_object(ctx, INVALID_REQUEST);
    ag::EdgeGrantRequest grant;
    grant.request_id = trimmed(body, "request_id");
    if (grant.request_id.empty()) grant.request_id = core::random_hex(16);
    grant.model = text_of(body, "model");
    grant.model_config_id = text_of(body, "model_config_id");
    grant.resolution = text_of(body, "resolution");
    grant.ratio = text_of(body, "ratio");
    grant.count = whole_member(body, "count", 1, INVALID_REQUEST);
    grant.preserve_ratio = parse_bool(body, "preserve_ratio", false);
    grant.has_main_image = parse_bool(body, "has_main_image", false);
    grant.has_mask = parse_bool(body, "has_mask", false);
    grant.reference_count = whole_member(body, "reference_count", 0, INVALID_REQUEST);
    grant.transparent_method = text_of(body, "transparent_method");
    grant.quality = text_of(body, "quality");
    relay_answer(ctx, service_.request_image_generation_edge_grant_from_admin(ctx.session.user_account(), grant));
  }

  void create_upload(RequestContext& ctx) {
    const json body = request_object(ctx, INVALID_REQUEST);
    std::int64_t total_size = 0;
    if (auto it = body.find("total_size"); it != body.end()) total_size = whole_number(*it).value_or(0);
    if (total_size <= 0) refuse("缺少文件大小", INVALID_REQUEST);
    std::string filename = text_of(body, "filename");
    if (filename.empty()) filename = "main.png";
    relay_answer(ctx, service_.create_image_generation_upload(total_size, filename));
  }

  void upload_chunk(RequestContext& ctx) {
    // "<upload id>/chunks/<index>", read from the right: an upload id may
    // hold a "/" (sent percent-encoded, decoded before routing).
    const std::string& rest = ctx.param("upload_path");
    const auto cut = rest.rfind("/chunks/");
    std::optional<std::int64_t> index;
    if (cut != std::string::npos && cut > 0) {
      const std::string_view digits = std::string_view(rest).substr(cut + 8);
      if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos)
        index = path_number(digits);
    }
    if (!index) {
      ctx.discard_body();
      refuse(ErrorKind::NotFound, "接口不存在", "NOT_FOUND");
    }
    std::string chunk = ctx.body();
    if (chunk.empty()) refuse("分片内容为空", INVALID_CHUNK);
    relay_answer(ctx, service_.upload_image_generation_chunk(rest.substr(0, cut), *index, std::move(chunk)));
  }

  void persist_report(RequestContext& ctx) {
    const json body = request_object(ctx, INVALID_REQUEST);
    ag::PersistEvent event;
    event.event = lowered(body, "event");
    if (std::find(PERSIST_REPORT_EVENTS.begin(), PERSIST_REPORT_EVENTS.end(), event.event) ==
        PERSIST_REPORT_EVENTS.end())
      refuse("上报类型无效", INVALID_REQUEST);
    event.request_id = trimmed(body, "request_id");
    event.edge_job_id = trimmed(body, "edge_job_id");
    event.filename = trimmed(body, "filename");
    event.detail = text_of(body, "detail");
    // Statistics: whether it reached the service never concerns the user.
    const bool forwarded = service_.report_image_generation_persist_event_to_admin(ctx.session.user_account(), event);
    reply_json(ctx.res, 200, {{"success", true}, {"forwarded", forwarded}});
  }

  void edge_report(RequestContext& ctx) {
    const json body = request_object(ctx, INVALID_REQUEST);
    ag::EdgeTaskReceipt receipt;
    receipt.status = lowered(body, "status");
    receipt.grant_id = trimmed(body, "grant_id");
    receipt.edge_job_id = trimmed(body, "edge_job_id");
    receipt.request_id = trimmed(body, "request_id");
    if (std::find(EDGE_RECEIPT_STATUSES.begin(), EDGE_RECEIPT_STATUSES.end(), receipt.status) ==
            EDGE_RECEIPT_STATUSES.end() ||
        receipt.grant_id.empty() || receipt.edge_job_id.empty())
      refuse(RECEIPT_INVALID, INVALID_REQUEST);
    auto count_member = [&body](const char* key) -> std::optional<std::int64_t> {
      auto it = body.find(key);
      if (it == body.end() || it->is_null()) return std::nullopt;
      auto n = whole_number(*it);
      if (!n || *n < 0) refuse(RECEIPT_INVALID, INVALID_REQUEST);
      return n;
    };
    receipt.elapsed_ms = count_member("elapsed_ms");
    receipt.result_count = count_member("result_count");
    relay_answer(ctx, service_.report_image_generation_edge_task_to_admin(ctx.session.user_account(), receipt));
  }

  void import_result(RequestContext& ctx) {
    const json body = request_object(ctx, INVALID_RESULT);
    const std::int64_t index = whole_member(body, "index", 0, INVALID_RESULT);
    std::optional<std::int64_t> job_id;
    if (auto it = body.find("job_id");
        it != body.end() && !it->is_null() && !(it->is_string() && core::trim(it->get<std::string>()).empty())) {
      job_id = whole_number(*it);
      if (!job_id) refuse("job_id 不是有效的整数", INVALID_RESULT);
    }
    const std::string gateway_url = trimmed(body, "gateway_url");
    const std::string edge_job_id = trimmed(body, "edge_job_id");
    const std::string result_path = trimmed(body, "result_path");
    std::string download_url = trimmed(body, "download_url");

    const bool from_edge = !download_url.empty() || !edge_job_id.empty();
    if (!from_edge && !job_id) refuse("结果来源缺失", INVALID_RESULT);
    // The client fetches only from the gateway of a grant it was handed,
    // whatever address the page brings.
    if (from_edge && download_url.empty() && !gateway_url.empty() && !result_path.empty())
      download_url = edge_result_url(gateway_url, result_path, edge_job_id, index);

    im::StoredResult stored;
    try {
      const fs::path dir = download_dir();
      ag::ImageGenerationFileResponse fetched =
          from_edge ? service_.fetch_image_generation_edge_result(download_url, text_of(body, "grant_id"),
                                                                  text_of(body, "access_token"), dir)
                    : service_.download_image_generation_file_from_admin(ctx.session.user_account(), *job_id, "results",
                                                                         index, dir);
      stored = keep(fetched, index);
    } catch (const ag::ImageGenerationClientError&) {
      throw;
    } catch (const AppError& e) {
      if (e.kind() != ErrorKind::InvalidValue) throw;
      refuse(message_or(e, "结果导入失败"), INVALID_RESULT);
    } catch (const std::system_error&) {
      // The local disk's own words would name our paths.
      refuse("结果导入失败", INVALID_RESULT);
    }
    reply_json(ctx.res, 200, stored.answer());
  }

  void create_task(RequestContext& ctx) {
    const TaskForm form = read_task_form(ctx);
    auto field = [&form](const char* name) -> std::string {
      auto it = form.fields.find(name);
      return it == form.fields.end() ? std::string() : it->second;
    };
    auto field_or = [&field](const char* name, const char* fallback) {
      std::string value = field(name);
      return core::trim(value).empty() ? std::string(fallback) : value;
    };
    ag::ImageGenerationJobSubmission job;
    job.request_id = std::string(core::trim(field("request_id")));
    if (job.request_id.empty()) job.request_id = core::random_hex(16);
    job.model = field("model");
    job.model_config_id = field("model_config_id");
    job.resolution = field_or("resolution", "2K");
    job.ratio = field_or("ratio", "1:1");
    job.prompt = field("prompt");
    job.preserve_ratio = query_flag(field("preserve_ratio"));
    job.transparent_method = core::to_lower_ascii(core::trim(field("transparent_method")));
    job.quality = core::to_lower_ascii(core::trim(field("quality")));
    const std::string count = field_or("count", "1");
    auto n = whole_number(json(std::string(core::trim(count))));
    if (!n) refuse("count 不是有效的整数", INVALID_IMAGE);
    job.count = *n;
    job.main_image = form.main_image;
    job.mask = form.mask;
    job.reference_images = form.references;
    relay_answer(ctx, service_.submit_image_generation_to_admin(ctx.session.user_account(), job), 202);
  }

  void task_status(RequestContext& ctx) { answer_job(ctx, false); }
  void materialize_results(RequestContext& ctx) { answer_job(ctx, true); }

  void task_delete(RequestContext& ctx) {
    relay_answer(ctx, service_.delete_image_generation_job_from_admin(ctx.session.user_account(), job_id_of(ctx)));
  }

  void task_file(RequestContext& ctx) {
    const std::string& kind = ctx.param("kind");
    if (kind != "main" && kind != "results" && kind != "references") job_not_found("文件类型无效");
    const std::int64_t job_id = job_id_of(ctx);
    auto index = path_number(ctx.param("index"));
    if (!index) job_not_found("文件不存在");
    // Always the full file: the preview is made here from the real thing.
    ag::ImageGenerationFileResponse fetched;
    const im::ValidatedResult validated = as_service_error([&] {
      fetched = service_.download_image_generation_file_from_admin(ctx.session.user_account(), job_id, kind, *index,
                                                                   download_dir());
      return im::validate_image_generation_result_file(fetched.file.path(), fetched.content_type);
    });
    const int status = image_generation_response_status(fetched.status_code, 200);
    if (kind == "results" && query_flag(ctx.query("thumb"))) {
      if (auto preview = im::make_thumbnail_jpeg_file(fetched.file.path())) {
        ctx.res.status = status;
        ctx.res.set_header("Cache-Control", RESULT_CACHE_CONTROL);
        ctx.res.set_header("X-Content-Type-Options", "nosniff");
        ctx.res.set_content(std::move(*preview), "image/jpeg");
        return;
      }
    }
    as_service_error([&] { send_download(ctx, fetched.file.path(), status, validated.content_type); });
  }

  void history_list(RequestContext& ctx) {
    reply_json(ctx.res, 200, {{"success", true}, {"jobs", history_.list(ctx.session.user_account())}});
  }

  void history_record(RequestContext& ctx) {
    const json body = request_object(ctx, INVALID_REQUEST);
    storage::Img2ImgHistoryUpdate row;
    row.request_id = std::string(core::trim(text_of(body, "request_id")));
    if (row.request_id.empty()) refuse("缺少 request_id", INVALID_REQUEST);
    auto text = [&body](const char* key, std::size_t limit) { return core::utf8_truncate(text_of(body, key), limit); };
    row.prompt = text("prompt", 4000);
    row.model = text("model", 200);
    row.model_config_id = text("model_config_id", 200);
    row.resolution = text("resolution", 40);
    row.ratio = text("ratio", 40);
    row.status = text("status", 40);
    row.error_message = text("error_message", 500);
    if (auto it = body.find("count"); it != body.end())
      if (auto n = whole_number(*it)) row.count = std::max<std::int64_t>(1, *n);
    if (auto it = body.find("preserve_ratio"); it != body.end() && !it->is_null())
      row.preserve_ratio = truthy(*it) ? 1 : 0;
    if (auto it = body.find("elapsed_ms"); it != body.end())
      if (auto n = whole_part(*it)) row.elapsed_ms = std::max<std::int64_t>(0, *n);
    history_.record(ctx.session.user_account(), row);
    reply_json(ctx.res, 200, {{"success", true}});
  }

  void history_clear(RequestContext& ctx) {
    reply_json(ctx.res, 200, {{"success", true}, {"removed", history_.remove_all(ctx.session.user_account())}});
  }

  void history_remove(RequestContext& ctx) {
    const int removed = history_.remove(ctx.session.user_account(), ctx.param("request_id"));
    reply_json(ctx.res, 200, {{"success", true}, {"removed", removed}});
  }

 private:
  // Where fetched files wait: the store's own folder, so a checked file is
  // renamed into place without a copy.
  fs::path download_dir() const {
    fs::create_directories(results_.files().root());
    return results_.files().root();
  }

  // Checks a fetched file and moves it into the store.
  im::StoredResult keep(ag::ImageGenerationFileResponse& fetched, std::optional<std::int64_t> index) const {
    const im::ValidatedResult validated =
        im::validate_image_generation_result_file(fetched.file.path(), fetched.content_type);
    im::PendingResultFile pending(fetched.file.release());
    return results_.store_file(pending, validated, index);
  }

  // Runs fn; a result that fails its check, or a local disk failure, becomes
  // the service failure the page is told of: the service handed over
  // something unusable.
  template <class Fn>
  static auto as_service_error(Fn&& fn) -> decltype(fn()) {
    try {
      return fn();
    } catch (const ag::ImageGenerationClientError&) {
      throw;
    } catch (const AppError& e) {
      if (e.kind() != ErrorKind::InvalidValue) throw;
      throw ag::ImageGenerationClientError(message_or(e, "管理端返回的图片无效"), 502, INVALID_PROVIDER_RESULT);
    } catch (const std::system_error&) {
      // The local disk's own words would name our paths.
      throw ag::ImageGenerationClientError(RESULT_SAVE_FAILED, 502, INVALID_PROVIDER_RESULT);
    }
  }

  // Job status, and the results of a completed job stored locally. Every
  // call stores fresh copies: nothing maps a job to its local files.
  void answer_job(RequestContext& ctx, bool always_list) {
    const std::int64_t job_id = job_id_of(ctx);
    const std::string account = ctx.session.user_account();
    auto answer = service_.get_image_generation_job_from_admin(account, job_id);
    if (job_completed(answer.payload)) {
      json files = materialize(account, job_id, answer.payload);
      if (always_list || !files.empty()) answer.payload["local_result_files"] = std::move(files);
    }
    relay_answer(ctx, answer);
  }

  // Downloads every result of a completed job (up to four at once), checks
  // each, then stores them in index order.
  json materialize(const std::string& account, std::int64_t job_id, const json& job) const {
    auto list = job.find("result_files");
    const std::size_t count = list != job.end() && list->is_array() ? list->size() : 0;
    json stored = json::array();
    if (count == 0) return stored;
    const fs::path dir = as_service_error([this] { return download_dir(); });

    struct Slot {
      ag::ImageGenerationFileResponse file;
      im::ValidatedResult validated;
      std::exception_ptr failure;
    };
    std::vector<Slot> slots(count);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
      for (std::size_t i = next++; i < count && !failed; i = next++) {
        try {
          as_service_error([&] {
            slots[i].file = service_.download_image_generation_file_from_admin(account, job_id, "results",
                                                                               static_cast<std::int64_t>(i), dir);
            slots[i].validated =
                im::validate_image_generation_result_file(slots[i].file.file.path(), slots[i].file.content_type);
          });
        } catch (...) {
          slots[i].failure = std::current_exception();
          failed = true;
        }
      }
    };
    if (count == 1) {
      work();
    } else {
      std::vector<std::jthread> workers;
      const std::size_t n = std::min(IMG2IMG_MATERIALIZE_WORKERS, count);
      for (std::size_t w = 1; w < n; ++w) workers.emplace_back(work);
      work();
    }  // the workers are joined here
    for (auto& slot : slots)
      if (slot.failure) std::rethrow_exception(slot.failure);

    for (std::size_t i = 0; i < count; ++i) {
      as_service_error([&] {
        im::PendingResultFile pending(slots[i].file.file.release());
        stored.push_back(results_.store_file(pending, slots[i].validated, static_cast<std::int64_t>(i)).answer());
      });
    }
    return stored;
  }

  // Reads the job's form: its fields, and the main image, mask and
  // reference pictures with their names and declared types.
  TaskForm read_task_form(RequestContext& ctx) const {
    if (!ctx.is_multipart()) {
      ctx.discard_body();
      refuse(REQUEST_INVALID, INVALID_REQUEST);
    }
    TaskForm form;
    enum class Into { Nothing, Field, Main, Mask, Reference } into = Into::Nothing;
    std::string field_name;
    std::string* target = nullptr;
    const bool complete = ctx.read_multipart(
        [&](const MultipartHeader& header) {
          target = nullptr;
          into = Into::Nothing;
          const bool has_name = !core::trim(header.filename).empty();
          auto file_part = [&header](const char* default_name) {
            return ag::ImageGenerationFilePart{header.filename.empty() ? default_name : header.filename,
                                               header.content_type, ""};
          };
          if (header.name == "main_image") {
            // Only a chosen file counts; an empty file input sends no name.
            if (has_name && !form.main_image) {
              form.main_image = file_part("main.png");
              target = &form.main_image->content;
            }
          } else if (header.name == "mask") {
            if (has_name && !form.mask) {
              form.mask = file_part("mask.png");
              target = &form.mask->content;
            }
          } else if (header.name == "reference_images") {
            const std::string name = "reference-" + std::to_string(form.references.size()) + ".png";
            form.references.push_back(file_part(name.c_str()));
            target = &form.references.back().content;
          } else if (header.filename.empty() && !form.fields.count(header.name)) {
            target = &form.fields[header.name];
          }
          return true;
        },
        [&](const char* data, std::size_t length) {
          if (target != nullptr) target->append(data, length);
          return true;
        });
    if (!complete) refuse(REQUEST_INVALID, INVALID_REQUEST);
    return form;
  }

  [[noreturn]] static void result_not_found() { refuse(ErrorKind::NotFound, "结果文件不存在", "RESULT_NOT_FOUND"); }

  // A regular file inside the uploads folder; refused names and missing
  // files look alike from outside.
  fs::path resolve_result(RequestContext& ctx) const {
    fs::path path;
    try {
      path = results_.files().existing_path(ctx.param("filename"));
    } catch (const AppError&) {
      result_not_found();
    }
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) result_not_found();
    return path;
  }

  im::Img2ImgResultStore results_;
  storage::Img2ImgHistory history_;
  ag::ImageGenerationClient& service_;
};

}  // namespace img2img
}  // namespace

void register_img2img_routes(ApiApp& app, Img2ImgDeps deps) {
  using img2img::Img2ImgRoutes;
  auto routes = std::make_shared<Img2ImgRoutes>(std::move(deps));
  auto bind = [routes](void (Img2ImgRoutes::*method)(RequestContext&)) -> Handler {
    return [routes, method](RequestContext& ctx) { ((*routes).*method)(ctx); };
  };
  // Service failures answer with the service's own status and code.
  auto relay = [routes](void (Img2ImgRoutes::*method)(RequestContext&)) -> Handler {
    return [routes, method](RequestContext& ctx) {
      try {
        ((*routes).*method)(ctx);
      } catch (const admin_client::ImageGenerationClientError& e) {
        img2img::image_generation_client_error_response(ctx.res, e);
      }
    };
  };
  const Guard login = app.require_login();
  const Guard limit = app.rate_limit("upload");
  app.add_routes({
      {{"GET"}, "/api/img2img/local-results/<path:filename>", {login}, bind(&Img2ImgRoutes::local_result)},
      {{"DELETE"}, "/api/img2img/local-results/<path:filename>", {login}, bind(&Img2ImgRoutes::delete_local_result)},
      {{"POST"},
       "/api/img2img/prepare-main",
       {login, limit},
       bind(&Img2ImgRoutes::prepare_main),
       IMG2IMG_PREPARE_MAIN_MAX_BODY_BYTES},
      {{"POST"},
       "/api/img2img/crop-result",
       {login, limit},
       bind(&Img2ImgRoutes::crop_result),
       IMG2IMG_CROP_RESULT_MAX_BODY_BYTES},
      {{"POST"},
       "/api/img2img/materialize-result",
       {login, limit},
       bind(&Img2ImgRoutes::materialize_result),
       IMG2IMG_MATERIALIZE_MAX_BODY_BYTES},
      {{"GET"}, "/api/img2img/history", {login}, bind(&Img2ImgRoutes::history_list)},
      {{"POST"}, "/api/img2img/history", {login}, bind(&Img2ImgRoutes::history_record)},
      {{"DELETE"}, "/api/img2img/history", {login}, bind(&Img2ImgRoutes::history_clear)},
      {{"DELETE"}, "/api/img2img/history/<request_id>", {login}, bind(&Img2ImgRoutes::history_remove)},
      {{"GET"}, "/api/img2img/config", {login}, relay(&Img2ImgRoutes::config)},
      {{"POST"}, "/api/img2img/edge-grants", {login}, relay(&Img2ImgRoutes::edge_grant)},
      {{"POST"}, "/api/img2img/uploads", {login}, relay(&Img2ImgRoutes::create_upload)},
      {{"PUT"},
       "/api/img2img/uploads/<path:upload_path>",
       {login},
       relay(&Img2ImgRoutes::upload_chunk),
       IMG2IMG_CHUNK_MAX_BODY_BYTES},
      {{"POST"}, "/api/img2img/persist-reports", {login}, relay(&Img2ImgRoutes::persist_report)},
      {{"POST"}, "/api/img2img/edge-reports", {login}, relay(&Img2ImgRoutes::edge_report)},
      {{"POST"}, "/api/img2img/import-result", {login}, relay(&Img2ImgRoutes::import_result)},
      {{"POST"}, "/api/img2img/tasks", {login}, relay(&Img2ImgRoutes::create_task), IMG2IMG_TASK_MAX_BODY_BYTES},
      {{"GET"}, "/api/img2img/tasks/<int:job_id>", {login}, relay(&Img2ImgRoutes::task_status)},
      {{"DELETE"}, "/api/img2img/tasks/<int:job_id>", {login}, relay(&Img2ImgRoutes::task_delete)},
      {{"GET"}, "/api/img2img/tasks/<int:job_id>/files/<kind>/<int:index>", {login}, relay(&Img2ImgRoutes::task_file)},
      {{"POST"},
       "/api/img2img/tasks/<int:job_id>/materialize-results",
       {login},
       relay(&Img2ImgRoutes::materialize_results)},
  });
}

std::size_t sweep_img2img_leftovers(const fs::path& upload_dir) {
  // Every temporary of the workspace starts ".img2img-" and ends ".tmp":
  // fetched files, incoming uploads and the hidden sibling of a result.
  constexpr std::string_view prefix = ".img2img-";
  constexpr std::string_view suffix = ".tmp";
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(upload_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::error_code ignored;
    if (fs::remove(it->path(), ignored)) ++removed;
  }
  return removed;
}

}  // namespace lumidrel::api
