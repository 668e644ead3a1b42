/*
 * Serves the workspace's stored results and their previews, deletes them, and prepares a main
 * image with its mask for the canvas. It also crops a returned image to a box, takes a result
 * uploaded as multipart into the store, and keeps a per-account history. LocalRoutes holds the
 * shared result store and the history table. add_local_routes binds each method to a route behind
 * the login guard, with the img2img rate limit on the three POSTs that process images. Every
 * failure leaves as a refusal with its own code.
 */
#include <sys/stat.h>

#include <memory>
#include <numeric>
#include <system_error>

#include "api/frame/file_response.hpp"
#include "api/img2img_routes.hpp"
#include "api/img2img_shared.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"
#include "imaging/generation_result.hpp"
#include "imaging/generation_sizes.hpp"
#include "imaging/source_canvas.hpp"
#include "storage/img2img_history.hpp"

// The workspace's local side: stored results and their previews, preparing a
// main image and cropping a result back, results the page hands over, and
// the history. None of it calls the administration server: it works offline.
namespace lumidrel::api::img2img {

namespace fs = std::filesystem;
namespace im = lumidrel::imaging;

namespace {

// Four comma-separated finite numbers.
std::optional<im::CropBox> parse_crop_box(std::string_view text) {
  // Exactly four parts, e.g. "10,20,300,400"; any part that does not parse refuses the whole box.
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

// Strict standard base64 of a member ("" when it is empty or absent); the
// route's refusal for anything else.
std::string decoded_member(const json& body, const char* key, const char* invalid_message) {
  // Absent, null or empty gives "", so callers must check separately that a required member is
  // present.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  if (!it->is_string()) throw refusal(invalid_message, INVALID_REQUEST);
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty()) return "";
  try {
    return core::base64_decode(text);
  } catch (const std::exception&) {
    throw refusal(invalid_message, INVALID_REQUEST);
  }
}

class LocalRoutes {
 public:
  LocalRoutes(std::shared_ptr<im::Img2ImgResultStore> results, storage::Database db)
      : results_(std::move(results)), history_(std::move(db)) {}
  // With a true thumb flag the stored preview is sent as JPEG; otherwise, or when no preview
  // exists, the file itself is sent.
  void local_result(RequestContext& ctx) {
    const fs::path path = resolve_result(ctx);
    if (query_flag(ctx.query("thumb"))) {
      // Without a preview the full image is answered instead.
      if (auto preview = results_->thumbnail(path)) {
        ctx.res.status = 200;
        ctx.res.set_header("Cache-Control", RESULT_CACHE_CONTROL);
        ctx.res.set_header("X-Content-Type-Options", "nosniff");
        ctx.res.set_content(std::move(*preview), "image/jpeg");
        return;
      }
    }
    try {
      send_file(ctx, path, {.content_type = core::image_content_type_for(path), .cache_control = RESULT_CACHE_CONTROL});
    } catch (const AppError& e) {
      // Only NotFound is turned into the route's own not-found refusal; other errors pass on.
      if (e.kind() != ErrorKind::NotFound) throw;
      result_not_found();  // gone since it was resolved
    }
  }

  void delete_local_result(RequestContext& ctx) {
    const fs::path path = resolve_result(ctx);
    std::error_code ec;
    // remove returns false when nothing was removed, which is also refused; the message falls back
    // when there is no error text.
    if (!fs::remove(path, ec) || ec) {
      const std::string text = ec ? ec.message() : "";
      throw refusal(ErrorKind::Internal, text.empty() ? "结果文件删除失败" : text, "RESULT_DELETE_FAILED");
    }
    // Previews are dropped only after the file itself is gone.
    results_->remove_thumbnails(path);
    reply_json(ctx.res, 200, {{"success", true}, {"filename", ctx.param("filename")}});
  }

  void prepare_main(RequestContext& ctx) {
    const json body = request_object(ctx, INVALID_REQUEST);
    auto main_member = body.find("main_b64");
    // Checked before decoding because decoded_member turns a missing or empty member into "",
    // which would otherwise reach the image layer as an empty image; a non-string member gets past
    // here and is refused as invalid.
    if (main_member == body.end() || main_member->is_null() ||
        (main_member->is_string() && main_member->get_ref<const std::string&>().empty()))
      throw refusal("缺少主图", INVALID_REQUEST);
    const std::string main = decoded_member(body, "main_b64", "主图数据无效");
    const std::string mask = decoded_member(body, "mask_b64", "遮罩数据无效");

    // The image layer reads each header before decoding and refuses a canvas
    // beyond its pixel limit, so a few bytes of base64 cannot claim gigabytes.
    im::PreparedSourceImage prepared;
    try {
      prepared = im::prepare_source_image(main, core::member_as_text(body, "ratio"),
                                          core::member_as_text(body, "resolution"), true);
    } catch (const AppError& e) {
      throw refusal(message_or(e, "图片处理失败"), INVALID_IMAGE);
    } catch (const std::exception&) {
      throw refusal("图片处理失败", INVALID_IMAGE);
    }
    // An unreadable size gives a zero canvas rather than an error.
    const im::PixelSize canvas = im::parse_size_text(prepared.size).value_or(im::PixelSize{});

    std::string mask_png = prepared.mask_bytes.value_or("");
    if (!mask.empty()) {
      try {
        // Without a content box the mask has nothing to align to, so it is refused as a mismatch.
        if (!prepared.content_box) throw std::runtime_error("");
        mask_png = im::reflow_mask_to_canvas(mask, *prepared.content_box, canvas);
      } catch (const AppError& e) {
        throw refusal(message_or(e, "遮罩尺寸与主图不一致"), INVALID_MASK);
      } catch (const std::exception&) {
        throw refusal("遮罩尺寸与主图不一致", INVALID_MASK);
      }
    }

    json crop_box = nullptr;
    if (prepared.crop_box) crop_box = json(std::vector<double>(prepared.crop_box->begin(), prepared.crop_box->end()));
    // Reduces the canvas to its ratio: 1536x1024 has gcd 512, giving "3:2". The floor of 1 keeps a
    // zero canvas, whose gcd is 0, from dividing by zero.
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

  // The image is the raw body and the box comes from the query; failures carry
  // INVALID_PROVIDER_RESULT.
  void crop_result(RequestContext& ctx) {
    const std::string& bytes = ctx.body();
    if (bytes.empty()) throw refusal("缺少图片数据", INVALID_REQUEST);
    const auto box = parse_crop_box(ctx.query("box").value_or(""));
    if (!box) throw refusal("裁切框无效", INVALID_REQUEST);
    std::string png;
    try {
      png = im::crop_to_box(bytes, *box);
    } catch (const AppError& e) {
      throw refusal(message_or(e, "裁切失败"), INVALID_PROVIDER_RESULT);
    } catch (const std::exception&) {
      throw refusal("裁切失败", INVALID_PROVIDER_RESULT);
    }
    ctx.res.status = 200;
    ctx.res.set_content(std::move(png), "image/png");
  }

  void materialize_result(RequestContext& ctx) {
    if (!ctx.is_multipart()) {
      // The body is consumed before refusing.
      ctx.discard_body();
      throw refusal("请选择结果图片", INVALID_RESULT);
    }
    // The part streams to a hidden file beside the store, checked there and
    // renamed into place: a result of gigabytes never sits in memory.
    im::PendingResultFile pending = results_->new_pending_file();
    std::unique_ptr<core::NewFileWriter> writer;
    bool seen = false;
    bool receiving = false;
    bool too_large = false;
    bool write_failed = false;
    std::string declared_type;
    std::uint64_t received = 0;
    const bool complete = ctx.read_multipart(
        [&](const MultipartHeader& header) {
          // Only the first part named "file" is kept. receiving is reset for every part, so later
          // parts are read but ignored.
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
          // Every callback returns true, so the rest of the body is still read after an oversize
          // or failed part, and the error is reported once reading ends.
          if (!receiving || too_large || write_failed) return true;
          received += length;
          // Counted before writing, so a part one byte over the limit is caught before that chunk
          // is written.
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
    // Order matters: no file part, then an unfinished body, then size, then write errors; each
    // earlier case skips the later checks.
    if (!seen) throw refusal("请选择结果图片", INVALID_RESULT);
    if (!complete) throw refusal(REQUEST_INVALID, INVALID_RESULT);
    if (too_large) throw refusal("结果图片过大", INVALID_RESULT);
    try {
      // Also covers a writer that was never created, so close is never called through a null
      // pointer.
      if (write_failed) throw std::system_error(std::make_error_code(std::errc::io_error));
      writer->close();
    } catch (const std::exception&) {
      throw refusal(RESULT_SAVE_FAILED, INVALID_RESULT);
    }

    im::ValidatedResult validated;
    try {
      // The file is checked against the declared type only after it is complete on disk, and is
      // stored from the pending path.
      validated = im::validate_image_generation_result_file(pending.path(), declared_type);
    } catch (const AppError& e) {
      throw refusal(e.what(), INVALID_RESULT);
    }
    im::StoredResult stored;
    try {
      stored = results_->store_file(pending, validated);
    } catch (const std::exception&) {
      throw refusal(RESULT_SAVE_FAILED, INVALID_RESULT);
    }
    reply_json(ctx.res, 200, stored.answer());
  }

  void history_list(RequestContext& ctx) {
    reply_json(ctx.res, 200, {{"success", true}, {"jobs", history_.list(ctx.session.user_account())}});
  }

  void history_record(RequestContext& ctx) {
    const json body = request_object(ctx, INVALID_REQUEST);
    storage::Img2ImgHistoryUpdate row;
    // A request id that is only spaces counts as missing.
    row.request_id = std::string(core::trim(core::member_as_text(body, "request_id")));
    if (row.request_id.empty()) throw refusal("缺少 request_id", INVALID_REQUEST);
    // Every text member is cut to its limit with utf8_truncate, e.g. the prompt to 4000.
    auto text = [&body](const char* key, std::size_t limit) {
      return core::utf8_truncate(core::member_as_text(body, key), limit);
    };
    row.prompt = text("prompt", 4000);
    row.model = text("model", 200);
    row.model_config_id = text("model_config_id", 200);
    row.resolution = text("resolution", 40);
    row.ratio = text("ratio", 40);
    row.status = text("status", 40);
    row.error_message = text("error_message", 500);
    row.job_id = text("job_id", 64);
    // A count below 1 becomes 1; a value that is not a whole number leaves the count unset.
    if (auto it = body.find("count"); it != body.end())
      if (auto n = whole_number(*it)) row.count = std::max<std::int64_t>(1, *n);
    // Set only when present and not null, so an absent flag is not recorded as false.
    if (auto it = body.find("preserve_ratio"); it != body.end() && !it->is_null())
      row.preserve_ratio = core::truthy(*it) ? 1 : 0;
    // A negative elapsed time is stored as 0.
    if (auto it = body.find("elapsed_ms"); it != body.end())
      if (auto n = whole_part(*it)) row.elapsed_ms = std::max<std::int64_t>(0, *n);
    history_.record(ctx.session.user_account(), row);
    reply_json(ctx.res, 200, {{"success", true}});
  }

  void history_clear(RequestContext& ctx) {
    reply_json(ctx.res, 200, {{"success", true}, {"removed", history_.remove_all(ctx.session.user_account())}});
  }

  void history_remove(RequestContext& ctx) {
    // Scoped to the session's account, like every history call.
    const int removed = history_.remove(ctx.session.user_account(), ctx.param("request_id"));
    reply_json(ctx.res, 200, {{"success", true}, {"removed", removed}});
  }

 private:
  // The single refusal for a missing result, so a refused name and an absent file answer alike.
  [[noreturn]] static void result_not_found() {
    throw refusal(ErrorKind::NotFound, "结果文件不存在", "RESULT_NOT_FOUND");
  }

  // A regular file inside the uploads folder; refused names and missing
  // files look alike from outside.
  fs::path resolve_result(RequestContext& ctx) const {
    // Any AppError from the store's name check, and any path that is not a regular file, such as a
    // folder, becomes not-found.
    fs::path path;
    try {
      path = results_->files().existing_path(ctx.param("filename"));
    } catch (const AppError&) {
      result_not_found();
    }
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) result_not_found();
    return path;
  }

  std::shared_ptr<im::Img2ImgResultStore> results_;
  storage::Img2ImgHistory history_;
};

}  // namespace

void add_local_routes(ApiApp& app, std::shared_ptr<im::Img2ImgResultStore> results, storage::Database db) {
  // One LocalRoutes shared by every handler; each bound handler holds a reference, which keeps the
  // store and history alive as long as any route does.
  auto routes = std::make_shared<LocalRoutes>(std::move(results), std::move(db));
  auto bind = [routes](void (LocalRoutes::*method)(RequestContext&)) -> Handler {
    return [routes, method](RequestContext& ctx) { ((*routes).*method)(ctx); };
  };
  const Guard login = app.require_login();
  const Guard limit = app.rate_limit("img2img");
  // path:filename lets a result name span several segments; request_id is a single segment.
  app.add_routes({
      {{"GET"}, "/api/img2img/local-results/<path:filename>", {login}, bind(&LocalRoutes::local_result)},
      {{"DELETE"}, "/api/img2img/local-results/<path:filename>", {login}, bind(&LocalRoutes::delete_local_result)},
      {{"POST"},
       "/api/img2img/prepare-main",
       {login, limit},
       bind(&LocalRoutes::prepare_main),
       IMG2IMG_PREPARE_MAIN_MAX_BODY_BYTES},
      {{"POST"},
       "/api/img2img/crop-result",
       {login, limit},
       bind(&LocalRoutes::crop_result),
       IMG2IMG_CROP_RESULT_MAX_BODY_BYTES},
      {{"POST"},
       "/api/img2img/materialize-result",
       {login, limit},
       bind(&LocalRoutes::materialize_result),
       IMG2IMG_MATERIALIZE_MAX_BODY_BYTES},
      {{"GET"}, "/api/img2img/history", {login}, bind(&LocalRoutes::history_list)},
      {{"POST"}, "/api/img2img/history", {login}, bind(&LocalRoutes::history_record)},
      {{"DELETE"}, "/api/img2img/history", {login}, bind(&LocalRoutes::history_clear)},
      {{"DELETE"}, "/api/img2img/history/<request_id>", {login}, bind(&LocalRoutes::history_remove)},
  });
}

}  // namespace lumidrel::api::img2img
