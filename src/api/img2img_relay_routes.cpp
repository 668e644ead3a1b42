#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "api/img2img_routes.hpp"
#include "api/img2img_shared.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"
#include "imaging/generation_result.hpp"
#include "net/http_client.hpp"

// The workspace's relay to the image-generation service, for the signed-in
// account (never one the request names). Service failures answer with the
// service's status and code; finished results are fetched into the local
// store.
namespace lumidrel::api::img2img {

namespace fs = std::filesystem;
namespace im = lumidrel::imaging;
namespace ag = lumidrel::admin_client;

namespace {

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
  reply_passed_on(res, error.status_code(), body, 503, 400);
}

// A relayed answer goes out with the service's own status, else the route's.
void relay_answer(RequestContext& ctx, const ag::ImageGenerationClientResponse& answer, int fallback = 200) {
  reply_passed_on(ctx.res, answer.status_code, answer.payload, fallback);
}

std::string trimmed(const json& obj, const char* key) {
  return std::string(core::trim(core::member_as_text(obj, key)));
}
std::string lowered(const json& obj, const char* key) {
  return core::to_lower_ascii(core::trim(core::member_as_text(obj, key)));
}

// An optional whole-number member: its default when absent or null, else the
// number or the route's refusal naming the member.
std::int64_t whole_member(const json& body, const char* key, std::int64_t fallback, const char* code) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  auto n = whole_number(*it);
  if (!n) throw refusal(std::string(key) + " 不是有效的整数", code);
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
  throw refusal(ErrorKind::NotFound, message, JOB_NOT_FOUND);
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

// A result's address built from the grant's gateway and result path. The
// edge job id is percent-encoded: it comes from the page and must stay one
// path segment, whatever it holds.
std::string edge_result_url(std::string gateway_url, std::string_view result_path, const std::string& edge_job_id,
                            std::int64_t index) {
  gateway_url = core::strip_trailing_slashes(gateway_url);
  while (!result_path.empty() && result_path.front() == '/') result_path.remove_prefix(1);
  std::string path = core::replace_all(std::string(result_path), "{job_id}", net::url_encode(edge_job_id));
  return gateway_url + "/" + core::replace_all(std::move(path), "{index}", std::to_string(index));
}

// Answers a fetched file from disk. The descriptor is opened before the
// temporary name goes, so the reply streams from it after the handler
// returns; the bytes are never held whole in memory.
void send_download(RequestContext& ctx, const fs::path& path, int status, const std::string& content_type) {
  auto file = std::make_shared<core::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (file->get() < 0 || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw std::system_error(std::make_error_code(std::errc::io_error), "downloaded file unreadable");
  ctx.res.status = status;
  ctx.res.set_header("X-Content-Type-Options", "nosniff");
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return ctx.res.set_content("", content_type);
  ctx.res.set_content_provider(size, content_type, [file](std::size_t offset, std::size_t want, const ChunkSink& sink) {
    std::vector<char> buf(std::min(want, DOWNLOAD_PIECE_BYTES));
    ssize_t n = -1;
    do {
      n = ::pread(file->get(), buf.data(), buf.size(), static_cast<off_t>(offset));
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

class RelayRoutes {
 public:
  RelayRoutes(std::shared_ptr<im::Img2ImgResultStore> results, ag::ImageGenerationClient& service)
      : results_(std::move(results)), service_(service) {}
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
    grant.model = core::member_as_text(body, "model");
    grant.model_config_id = core::member_as_text(body, "model_config_id");
    grant.resolution = core::member_as_text(body, "resolution");
    grant.ratio = core::member_as_text(body, "ratio");
    grant.count = whole_member(body, "count", 1, INVALID_REQUEST);
    grant.preserve_ratio = parse_bool(body, "preserve_ratio", false);
    grant.has_main_image = parse_bool(body, "has_main_image", false);
    grant.has_mask = parse_bool(body, "has_mask", false);
    grant.reference_count = whole_member(body, "reference_count", 0, INVALID_REQUEST);
    grant.transparent_method = core::member_as_text(body, "transparent_method");
    grant.quality = core::member_as_text(body, "quality");
    relay_answer(ctx, service_.request_image_generation_edge_grant_from_admin(ctx.session.user_account(), grant));
  }

  void create_upload(RequestContext& ctx) {
    const json body = request_object(ctx, INVALID_REQUEST);
    std::int64_t total_size = 0;
    if (auto it = body.find("total_size"); it != body.end()) total_size = whole_number(*it).value_or(0);
    if (total_size <= 0) throw refusal("缺少文件大小", INVALID_REQUEST);
    std::string filename = core::member_as_text(body, "filename");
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
      throw refusal(ErrorKind::NotFound, "接口不存在", "NOT_FOUND");
    }
    std::string chunk = ctx.body();
    if (chunk.empty()) throw refusal("分片内容为空", INVALID_CHUNK);
    relay_answer(ctx, service_.upload_image_generation_chunk(rest.substr(0, cut), *index, std::move(chunk)));
  }

  void persist_report(RequestContext& ctx) {
    const json body = request_object(ctx, INVALID_REQUEST);
    ag::PersistEvent event;
    event.event = lowered(body, "event");
    if (std::find(PERSIST_REPORT_EVENTS.begin(), PERSIST_REPORT_EVENTS.end(), event.event) ==
        PERSIST_REPORT_EVENTS.end())
      throw refusal("上报类型无效", INVALID_REQUEST);
    event.request_id = trimmed(body, "request_id");
    event.edge_job_id = trimmed(body, "edge_job_id");
    event.filename = trimmed(body, "filename");
    event.detail = core::member_as_text(body, "detail");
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
      throw refusal(RECEIPT_INVALID, INVALID_REQUEST);
    auto count_member = [&body](const char* key) -> std::optional<std::int64_t> {
      auto it = body.find(key);
      if (it == body.end() || it->is_null()) return std::nullopt;
      auto n = whole_number(*it);
      if (!n || *n < 0) throw refusal(RECEIPT_INVALID, INVALID_REQUEST);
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
      if (!job_id) throw refusal("job_id 不是有效的整数", INVALID_RESULT);
    }
    const std::string gateway_url = trimmed(body, "gateway_url");
    const std::string edge_job_id = trimmed(body, "edge_job_id");
    const std::string result_path = trimmed(body, "result_path");
    std::string download_url = trimmed(body, "download_url");

    const bool from_edge = !download_url.empty() || !edge_job_id.empty();
    if (!from_edge && !job_id) throw refusal("结果来源缺失", INVALID_RESULT);
    // The client fetches only from the gateway of a grant it was handed,
    // whatever address the page brings.
    if (from_edge && download_url.empty() && !gateway_url.empty() && !result_path.empty())
      download_url = edge_result_url(gateway_url, result_path, edge_job_id, index);

    im::StoredResult stored;
    try {
      const fs::path dir = download_dir();
      ag::ImageGenerationFileResponse fetched =
          from_edge ? service_.fetch_image_generation_edge_result(download_url, core::member_as_text(body, "grant_id"),
                                                                  core::member_as_text(body, "access_token"), dir)
                    : service_.download_image_generation_file_from_admin(ctx.session.user_account(), *job_id, "results",
                                                                         index, dir);
      stored = keep(fetched, index);
    } catch (const ag::ImageGenerationClientError&) {
      throw;
    } catch (const AppError& e) {
      if (e.kind() != ErrorKind::InvalidValue) throw;
      throw refusal(message_or(e, "结果导入失败"), INVALID_RESULT);
    } catch (const std::system_error&) {
      // The local disk's own words would name our paths.
      throw refusal("结果导入失败", INVALID_RESULT);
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
    if (!n) throw refusal("count 不是有效的整数", INVALID_IMAGE);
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
    // A file arrived, so this is a success: the service's own 2xx, else 200.
    const int status = fetched.status_code >= 200 && fetched.status_code < 300 ? fetched.status_code : 200;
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

 private:
  // Where fetched files wait: the store's own folder, so a checked file is
  // renamed into place without a copy.
  fs::path download_dir() const {
    fs::create_directories(results_->files().root());
    return results_->files().root();
  }

  // Checks a fetched file and moves it into the store.
  im::StoredResult keep(ag::ImageGenerationFileResponse& fetched, std::optional<std::int64_t> index) const {
    const im::ValidatedResult validated =
        im::validate_image_generation_result_file(fetched.file.path(), fetched.content_type);
    im::PendingResultFile pending(fetched.file.release());
    return results_->store_file(pending, validated, index);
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

  // Job status, and the results of a completed job stored locally. Each
  // result is stored once under a name of its job and index: a second poll,
  // or a retry after a partial failure, fetches only what is still missing.
  // A result that could not be stored is named in "missing_result_indexes";
  // only when none could be is the status a failure.
  void answer_job(RequestContext& ctx, bool always_list) {
    const std::int64_t job_id = job_id_of(ctx);
    const std::string account = ctx.session.user_account();
    auto answer = service_.get_image_generation_job_from_admin(account, job_id);
    if (job_completed(answer.payload)) {
      Materialized got = materialize(account, job_id, answer.payload);
      if (got.stored.empty() && got.failure) std::rethrow_exception(got.failure);
      if (always_list || !got.stored.empty()) answer.payload["local_result_files"] = std::move(got.stored);
      if (!got.missing.empty()) answer.payload["missing_result_indexes"] = std::move(got.missing);
    }
    relay_answer(ctx, answer);
  }

  struct Materialized {
    json stored = json::array();   // answers of the stored results, in index order
    json missing = json::array();  // indexes that could not be stored
    std::exception_ptr failure;    // the first of their failures
  };

  // Stores every result of a completed job that is not stored yet (up to
  // four downloads at once), each checked, then answers them in index order.
  Materialized materialize(const std::string& account, std::int64_t job_id, const json& job) const {
    auto list = job.find("result_files");
    const std::size_t count = list != job.end() && list->is_array() ? list->size() : 0;
    Materialized out;
    if (count == 0) return out;
    const fs::path dir = as_service_error([this] { return download_dir(); });

    struct Slot {
      std::optional<im::StoredResult> stored;
      std::exception_ptr failure;
    };
    std::vector<Slot> slots(count);
    std::vector<std::size_t> wanted;
    for (std::size_t i = 0; i < count; ++i) {
      const auto index = static_cast<std::int64_t>(i);
      slots[i].stored =
          results_->find_job_result(im::Img2ImgResultStore::job_result_stem(account, job_id, index), index);
      if (!slots[i].stored) wanted.push_back(i);
    }
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t w = next++; w < wanted.size(); w = next++) {
        const std::size_t i = wanted[w];
        const auto index = static_cast<std::int64_t>(i);
        try {
          as_service_error([&] {
            auto file = service_.download_image_generation_file_from_admin(account, job_id, "results", index, dir);
            const im::ValidatedResult validated =
                im::validate_image_generation_result_file(file.file.path(), file.content_type);
            im::PendingResultFile pending(file.file.release());
            slots[i].stored = results_->store_job_result(
                pending, validated, im::Img2ImgResultStore::job_result_stem(account, job_id, index), index);
          });
        } catch (...) {
          slots[i].failure = std::current_exception();
        }
      }
    };
    if (wanted.size() <= 1) {
      work();
    } else {
      std::vector<std::jthread> workers;
      const std::size_t n = std::min(IMG2IMG_MATERIALIZE_WORKERS, wanted.size());
      for (std::size_t w = 1; w < n; ++w) workers.emplace_back(work);
      work();
    }  // the workers are joined here
    for (std::size_t i = 0; i < count; ++i) {
      if (slots[i].stored) {
        out.stored.push_back(slots[i].stored->answer());
      } else {
        out.missing.push_back(i);
        if (!out.failure) out.failure = slots[i].failure;
      }
    }
    return out;
  }

  // Reads the job's form: its fields, and the main image, mask and
  // reference pictures with their names and declared types.
  TaskForm read_task_form(RequestContext& ctx) const {
    if (!ctx.is_multipart()) {
      ctx.discard_body();
      throw refusal(REQUEST_INVALID, INVALID_REQUEST);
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
    if (!complete) throw refusal(REQUEST_INVALID, INVALID_REQUEST);
    return form;
  }

  std::shared_ptr<im::Img2ImgResultStore> results_;
  ag::ImageGenerationClient& service_;
};

}  // namespace

void add_relay_routes(ApiApp& app, std::shared_ptr<im::Img2ImgResultStore> results,
                      ag::ImageGenerationClient& service) {
  auto routes = std::make_shared<RelayRoutes>(std::move(results), service);
  // Service failures answer with the service's own status and code.
  auto relay = [routes](void (RelayRoutes::*method)(RequestContext&)) -> Handler {
    return [routes, method](RequestContext& ctx) {
      try {
        ((*routes).*method)(ctx);
      } catch (const ag::ImageGenerationClientError& e) {
        image_generation_client_error_response(ctx.res, e);
      }
    };
  };
  const Guard login = app.require_login();
  app.add_routes({
      {{"GET"}, "/api/img2img/config", {login}, relay(&RelayRoutes::config)},
      {{"POST"}, "/api/img2img/edge-grants", {login}, relay(&RelayRoutes::edge_grant)},
      {{"POST"}, "/api/img2img/uploads", {login}, relay(&RelayRoutes::create_upload)},
      {{"PUT"},
       "/api/img2img/uploads/<path:upload_path>",
       {login},
       relay(&RelayRoutes::upload_chunk),
       IMG2IMG_CHUNK_MAX_BODY_BYTES},
      {{"POST"}, "/api/img2img/persist-reports", {login}, relay(&RelayRoutes::persist_report)},
      {{"POST"}, "/api/img2img/edge-reports", {login}, relay(&RelayRoutes::edge_report)},
      {{"POST"}, "/api/img2img/import-result", {login}, relay(&RelayRoutes::import_result)},
      {{"POST"}, "/api/img2img/tasks", {login}, relay(&RelayRoutes::create_task), IMG2IMG_TASK_MAX_BODY_BYTES},
      {{"GET"}, "/api/img2img/tasks/<int:job_id>", {login}, relay(&RelayRoutes::task_status)},
      {{"DELETE"}, "/api/img2img/tasks/<int:job_id>", {login}, relay(&RelayRoutes::task_delete)},
      {{"GET"}, "/api/img2img/tasks/<int:job_id>/files/<kind>/<int:index>", {login}, relay(&RelayRoutes::task_file)},
      {{"POST"},
       "/api/img2img/tasks/<int:job_id>/materialize-results",
       {login},
       relay(&RelayRoutes::materialize_results)},
  });
}

}  // namespace lumidrel::api::img2img
