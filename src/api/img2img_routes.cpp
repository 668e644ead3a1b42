#include "api/img2img_routes.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <system_error>

#include "api/file_response.hpp"
#include "api/frame.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "imaging/generation_result.hpp"
#include "imaging/generation_sizes.hpp"
#include "imaging/result_store.hpp"
#include "imaging/source_canvas.hpp"
#include "storage/img2img_history.hpp"

namespace lumidrel::api {

namespace fs = std::filesystem;
namespace im = lumidrel::imaging;

namespace {
// Named as well: the library builds as one unit, where these short names
// would meet their namesakes in the other route files.
namespace img2img {

constexpr const char* INVALID_REQUEST = "INVALID_REQUEST";
constexpr const char* INVALID_IMAGE = "INVALID_IMAGE";
constexpr const char* INVALID_MASK = "INVALID_MASK";
constexpr const char* INVALID_RESULT = "INVALID_RESULT";
constexpr const char* INVALID_PROVIDER_RESULT = "INVALID_PROVIDER_RESULT";

constexpr const char* REQUEST_INVALID = "请求数据无效";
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

class Img2ImgRoutes {
 public:
  explicit Img2ImgRoutes(Img2ImgDeps deps) : results_(deps.upload_dir), history_(std::move(deps.db)) {}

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
};

}  // namespace img2img
}  // namespace

void register_img2img_routes(ApiApp& app, Img2ImgDeps deps) {
  using img2img::Img2ImgRoutes;
  auto routes = std::make_shared<Img2ImgRoutes>(std::move(deps));
  auto bind = [routes](void (Img2ImgRoutes::*method)(RequestContext&)) -> Handler {
    return [routes, method](RequestContext& ctx) { ((*routes).*method)(ctx); };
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
  });
}

}  // namespace lumidrel::api
