/*
 * Serves the AI image routes: a multipart generation that streams its uploaded sources to prefixed
 * files in the uploads folder, checks them, runs the generator under a single per-account progress
 * record and answers with the results and their mask data; plus a size query, re-linking a result
 * to its mask sources, composite preview and apply, and deleting a history row. One
 * RhAiImageRoutes instance holds the dependencies and the file store that every handler shares. In
 * a generation, the whole form is read before any field is judged, and every source is opened
 * before the generator runs. The progress record is begun just before the generator call and
 * finished on the paths that follow it.
 */
#include "api/rh_ai_image_routes.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include "api/frame/frame.hpp"
#include "config/config.hpp"
#include "core/console.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "imaging/generation_sizes.hpp"
#include "imaging/image_encode.hpp"
#include "imaging/image_io.hpp"
#include "imaging/mask_sidecar.hpp"
#include "jobs/process_state.hpp"
#include "storage/file_store.hpp"

namespace lumidrel::api {

namespace fs = std::filesystem;

// A namespace of its own: the units of this folder compile as one.
namespace rh_ai_routes {
namespace {

// Prefixes every console line these routes write.
constexpr const char* TAG = "[RH-AI] ";
constexpr const char* NOT_SIGNED_IN = "未登录";
constexpr const char* INVALID_NAME = "文件名无效";
constexpr const char* NO_MASK_SOURCE = "NO_MASK_SOURCE";
constexpr const char* BUSY = "已有云端任务正在处理，请等待完成或取消后再试";
constexpr const char* INVALID_IMAGE = "图片文件无效，请重新选择图片";
constexpr const char* TOOL_NAME = "AI生图";
// 64u << 10 is 65,536 bytes, the cap on each collected text field.
constexpr std::size_t MAX_FIELD_BYTES = 64u << 10;
// A result whose mask change falls below this sets mask_no_change in the answer.
constexpr double NO_CHANGE = imaging::RH_AI_MASK_NO_CHANGE_THRESHOLD;

// sweep finds files by these prefixes; composed names are "rh_ai_" plus hex digits, which can
// never spell "src_" or "prev_", so composed files are never swept.
const char* const SOURCE_PREFIX = "rh_ai_src_";
const char* const PREVIEW_PREFIX = "rh_ai_prev_";

// Refuses empty, "." and "..", and any name that imaging::bare_file_name returns altered, so only
// a name that comes back unchanged from it is accepted.
bool usable_bare_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && imaging::bare_file_name(name) == name;
}

// A missing member or one that is not a string reads as empty, so a number sent for a name counts
// as no name.
std::string text_of(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  return std::string(core::trim(it->get_ref<const std::string&>()));
}

// Removes the uploads folder's files of that prefix older than max_age
// seconds; a file that cannot be removed stays.
void sweep(const fs::path& dir, std::string_view prefix, double max_age) {
  // Built with an error_code: if the folder cannot be opened, or an iteration step fails, the loop
  // stops without throwing.
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // rfind at position 0 is a starts-with test on the file name.
    if (name.rfind(prefix, 0) != 0) continue;
    std::error_code e2;
    const auto written = fs::last_write_time(it->path(), e2);
    // A file whose write time cannot be read is left alone.
    if (e2) continue;
    // Age in seconds against max_age; for sources this is 14 × 24 × 3600 = 1,209,600 s.
    if (std::chrono::duration<double>(now - written).count() > max_age) fs::remove(it->path(), e2);
  }
}

// A form field as a whole number, cut toward zero; nothing when unparsable.
std::optional<std::int64_t> whole_field(const std::string& text) {
  // Blank or whitespace-only text gives nothing, so the caller keeps its default.
  if (core::trim(text).empty()) return std::nullopt;
  return whole_part(json(text));
}

// One saved file of the form, removed on the way out unless kept.
struct SavedSources {
  std::vector<fs::path> paths;
  bool keep = false;
  ~SavedSources() {
    if (keep) return;
    for (const auto& p : paths) {
      std::error_code ignored;
      fs::remove(p, ignored);
    }
  }
};

// failed is set when opening, writing or closing the writer throws; after that the part's data is
// skipped.
struct ReceivedFile {
  fs::path path;
  std::unique_ptr<core::NewFileWriter> writer;
  bool failed = false;
};

// Takes the text from the last dot and lower-cases it: "Photo.JPG" gives ".jpg", "a.tar.gz" gives
// ".gz", which is not listed, so ".png", as for a name with no dot.
std::string source_extension(const std::string& client_name) {
  const auto dot = client_name.rfind('.');
  if (dot == std::string::npos) return ".png";
  const std::string ext = core::to_lower_ascii(client_name.substr(dot));
  for (const char* allowed : {".bmp", ".jpeg", ".webp", ".jpg", ".png"})
    if (ext == allowed) return ext;
  return ".png";
}

json url_list(const std::vector<std::string>& names) {
  json out = json::array();
  for (const auto& n : names) out.push_back("/uploads/" + n);
  return out;
}

// Always n entries, null where a name is absent or the list is short: one name and n = 3 gives
// [name, null, null].
json optional_names(const std::vector<std::optional<std::string>>& names, std::size_t n) {
  json out = json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(i < names.size() && names[i] ? json(*names[i]) : json(nullptr));
  return out;
}

class RhAiImageRoutes {
 public:
  // store_ is built from deps_.upload_dir after deps_ is moved in; this works only because deps_
  // is declared before store_.
  explicit RhAiImageRoutes(RhAiImageDeps deps) : deps_(std::move(deps)), store_(deps_.upload_dir) {}

  void generate(RequestContext& ctx) {
    const std::string who(core::trim(ctx.session.user_account()));
    if (who.empty()) {
      // The body is discarded before the refusal is thrown.
      ctx.discard_body();
      throw AppError(ErrorKind::Unauthorised, NOT_SIGNED_IN);
    }
    // Steady clock, so elapsed_ms is unaffected by changes to the wall clock.
    const auto started = std::chrono::steady_clock::now();

    // ---- the form; files go straight to their "rh_ai_src_" names ----
    SavedSources saved;
    std::map<std::string, std::string> fields;
    std::optional<fs::path> main, mask;
    std::vector<fs::path> references;
    std::size_t reference_count = 0;
    // current and field name the part being received; each new header resets both, so data goes to
    // at most one of them.
    ReceivedFile* current = nullptr;
    std::string* field = nullptr;
    std::vector<std::unique_ptr<ReceivedFile>> files;
    bool write_failed = false;
    if (!ctx.is_multipart()) {
      ctx.discard_body();
      throw AppError(ErrorKind::InvalidValue, "请求数据无效");
    }
    // The header callback decides where a part's data goes, and the data callback writes it; both
    // return true, so reading continues past skipped or failed parts.
    const bool complete = ctx.read_multipart(
        [&](const MultipartHeader& header) {
          current = nullptr;
          field = nullptr;
          const bool file_field =
              header.name == "main_image" || header.name == "mask" || header.name == "reference_images";
          if (!file_field) {
            // Only the first occurrence of a text field is collected; a repeat leaves field null
            // and its data is dropped.
            if (!fields.count(header.name)) field = &fields[header.name];
            return true;
          }
          if (core::trim(header.filename).empty()) return true;  // an empty file input
          std::optional<fs::path>* single = header.name == "main_image" ? &main
                                            : header.name == "mask"     ? &mask
                                                                        : nullptr;
          if (single && *single) return true;  // the first one counts
          // The count rises even past the limit, so an extra reference is not saved yet still gets
          // the form refused once it has been read.
          if (!single && ++reference_count > static_cast<std::size_t>(cloud::RH_AI_IMAGE_MAX_REFERENCES)) return true;
          // Old sources are swept once per saved file, before its new name is allocated.
          sweep(deps_.upload_dir, SOURCE_PREFIX, RH_AI_SOURCE_MAX_AGE_SECONDS);
          auto file = std::make_unique<ReceivedFile>();
          file->path = store_.path_for_new(storage::FileStore::allocate_name(
              source_extension(std::string(core::trim(header.filename))), SOURCE_PREFIX));
          // Registered before the writer opens, so even a partly created file is removed on the
          // way out.
          saved.paths.push_back(file->path);
          try {
            file->writer = std::make_unique<core::NewFileWriter>(file->path);
          } catch (const std::exception&) {
            file->failed = true;
          }
          if (single)
            *single = file->path;
          else
            references.push_back(file->path);
          // The pointer stays valid while files grows: the vector moves unique_ptrs, not the
          // ReceivedFile objects.
          current = files.emplace_back(std::move(file)).get();
          return true;
        },
        [&](const char* data, std::size_t length) {
          if (field) {
            // A chunk that would cross the cap is dropped whole: a field holding 65,000 bytes and
            // a chunk of 1,000 make 66,000 > 65,536.
            if (field->size() + length <= MAX_FIELD_BYTES) field->append(data, length);
            return true;
          }
          if (!current || current->failed) return true;
          try {
            current->writer->write(std::string_view(data, length));
          } catch (const std::exception&) {
            current->failed = true;
          }
          return true;
        });
    if (!complete) throw AppError(ErrorKind::InvalidValue, "请求数据无效");
    // Every writer is closed, even after an earlier failure, so write_failed reflects all files.
    for (auto& f : files) {
      try {
        if (!f->failed) f->writer->close();
      } catch (const std::exception&) {
        f->failed = true;
      }
      write_failed = write_failed || f->failed;
    }

    // The settings come from the text fields alone; the saved file paths are set on the request
    // afterwards.
    cloud::RhAiImageRequest request = rh_ai_image_request_from_form(fields);
    request.account = who;
    request.main = main;
    request.mask = mask;
    request.references = references;

    // Refusals of the request's own values come first; a missing key and a failed save are
    // answered only after them.
    if (!cloud::is_rh_ai_image_ratio(request.ratio)) throw AppError(ErrorKind::InvalidValue, "不支持的比例");
    if (!cloud::is_rh_ai_image_tier(request.tier)) throw AppError(ErrorKind::InvalidValue, "不支持的清晰度");
    if (request.prompt.empty() && !main) throw AppError(ErrorKind::InvalidValue, "请填写提示词或上传图片");
    if (request.prompt.empty() && mask)
      throw AppError(ErrorKind::InvalidValue, "局部重绘需要填写提示词，说明要改成什么");
    if (reference_count > static_cast<std::size_t>(cloud::RH_AI_IMAGE_MAX_REFERENCES))
      throw AppError(ErrorKind::InvalidValue, "参考图最多 5 张");
    if (!deps_.has_rh_key || !deps_.has_rh_key(who))
      throw AppError(ErrorKind::InvalidValue, "未配置 RunningHub API Key，请先在设置里添加", "NO_RH_KEY");
    if (write_failed) throw AppError(ErrorKind::Internal, "图片保存失败");
    // Each source is looked at before anything is sent: a header declaring
    // more than the upload cap is refused without decoding a pixel.
    for (const auto& f : files) check_source_image(f->path);

    // The status is synced before the frozen check reads the account row.
    if (deps_.sync_status_before_use) deps_.sync_status_before_use(who);
    if (const auto row = deps_.accounts.find_user(who); row && row->status == "frozen")
      throw AppError(ErrorKind::Forbidden, "账号已被冻结，请联系管理员");

    jobs::ProcessState record;
    record.stage = "submitting";
    record.message = "正在上传图片…";
    record.percent = 0;
    record.started_at = core::now_epoch();
    // One running record per account: a second generation would take over
    // the first one's progress and cancel.
    auto owned = jobs::begin_single_process_state(deps_.process_states, who, std::move(record));
    // Without ownership the request is refused with Conflict; keep is still false, so this
    // request's sources are removed.
    if (!owned) throw AppError(ErrorKind::Conflict, BUSY, "TASK_IN_PROGRESS");

    cloud::RhAiImageResult result;
    std::optional<std::string> failure;
    bool canceled = false;
    // A cancellation, an AppError whose message passes through without_api_key (blank becomes the
    // generic message), and any other exception are told apart; none escapes here.
    try {
      deps_.generator.runninghub_ai_image(request, result);
    } catch (const jobs::TaskCancelled&) {
      canceled = true;
    } catch (const AppError& e) {
      failure = deps_.generator.without_api_key(who, e.what());
      if (failure->empty()) failure = "AI生图失败";
    } catch (const std::exception& e) {
      // Not a message for the user (it may name our folders): the console
      // keeps it.
      core::console_line(std::string(TAG) + "内部错误: " + e.what());
      failure = "AI生图失败";
    }

    // result may hold files even after a failure or a cancellation; those are the runs that
    // finished.
    const std::size_t n = result.files.size();
    const bool any_composite = std::any_of(result.masked_files.begin(), result.masked_files.end(),
                                           [](const auto& m) { return m.has_value(); });
    // The sidecars of composited results point at the sources.
    saved.keep = any_composite;
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

    // The record is finished with the stopped stage; the percentage is set to 0 only on a
    // cancellation.
    if (canceled || failure) {
      const std::string message = canceled ? std::string("任务已取消") : *failure;
      jobs::ProcessState end;
      end.stage = canceled ? "canceled" : "failed";
      end.message = message;
      if (canceled) end.percent = 0;
      jobs::finish_process_state(deps_.process_states, who, std::move(end), owned);
      if (!canceled) core::console_line(std::string(TAG) + "失败: " + message);
      // Runs that finished before are paid for: they are answered and kept
      // in the history with the reason the generation stopped.
      json extra = json::object();
      // History is written only when n > 0, because record_history reads result.files.front().
      if (n > 0) {
        record_history(who, request, result, elapsed_ms, canceled ? "canceled" : "failed", message);
        extra = partial_answer(result);
      }
      if (canceled) {
        extra["canceled"] = true;
        throw AppError(ErrorKind::Cancelled, "用户取消", {}, std::move(extra));
      }
      throw AppError(ErrorKind::UpstreamFailure, message, {}, std::move(extra));
    }
    // No failure, yet no files: reported as an upstream failure with no history row.
    if (n == 0) {
      jobs::ProcessState end;
      end.stage = "failed";
      end.message = "RH 没有返回结果";
      jobs::finish_process_state(deps_.process_states, who, std::move(end), owned);
      throw AppError(ErrorKind::UpstreamFailure, "RH 没有返回结果");
    }

    // The history row is written before the progress record turns to done.
    record_history(who, request, result, elapsed_ms, "done", {});
    jobs::ProcessState done;
    done.stage = "done";
    done.message = "生成完成";
    done.percent = 100;
    done.progress_source = "complete";
    // Whole seconds by integer division: 2,499 ms gives 2.
    done.elapsed_seconds = elapsed_ms / 1000;
    jobs::finish_process_state(deps_.process_states, who, std::move(done), owned);

    json answer = partial_answer(result);
    answer["success"] = true;
    // Coins and cost time are sent as strings made by std::to_string.
    answer["consume_coins"] = std::to_string(result.coins);
    answer["task_cost_time"] = std::to_string(result.cost_time);
    answer["megapixels"] = result.megapixels;
    answer["expected_seconds"] = result.expected_seconds;
    answer["elapsed_seconds"] = elapsed_ms / 1000;
    answer["elapsed_ms"] = elapsed_ms;
    answer["count"] = result.count;
    answer["tool_name"] = TOOL_NAME;
    reply_json(ctx.res, 200, answer);
  }

  void target_size(RequestContext& ctx) {
    // A missing or unreadable body reads as {}; a body that is not an object gives no dimensions
    // and is refused below.
    const json body = ctx.json_lenient().value_or(json::object());
    auto dimension = [&](const char* key) -> std::optional<std::int64_t> {
      if (!body.is_object()) return std::nullopt;
      const auto it = body.find(key);
      return it == body.end() ? std::nullopt : whole_part(*it);
    };
    const auto width = dimension("width");
    const auto height = dimension("height");
    // Both sides must read as whole numbers above zero: a width of 0 or a text that does not parse
    // is refused.
    if (!width || !height || *width <= 0 || *height <= 0)
      throw AppError(ErrorKind::InvalidValue, "尺寸无效", {}, {{"success", false}});
    const std::string tier = body.is_object() ? text_of(body, "tier") : std::string();
    const auto size = imaging::rh_ai_image_target_size(tier, *width, *height);
    reply_json(ctx.res, 200, {{"success", true}, {"width", size.width}, {"height", size.height}});
  }

  // All three names must be bare names of regular files in the store; the sidecar then ties the
  // result to its main image and mask.
  void ensure_mask_source(RequestContext& ctx) {
    const json body = ctx.json_lenient().value_or(json::object());
    const std::string file = body.is_object() ? text_of(body, "file") : std::string();
    const std::string main = body.is_object() ? text_of(body, "main") : std::string();
    const std::string mask = body.is_object() ? text_of(body, "mask") : std::string();
    if (!usable_bare_name(file) || !usable_bare_name(main) || !usable_bare_name(mask))
      throw AppError(ErrorKind::InvalidValue, INVALID_NAME, {}, {{"success", false}});
    const auto result = imaging::stored_regular_file(store_, file);
    const auto main_path = imaging::stored_regular_file(store_, main);
    const auto mask_path = imaging::stored_regular_file(store_, mask);
    if (!result || !main_path || !mask_path)
      throw AppError(ErrorKind::NotFound, "这条结果的合成素材（主图或遮罩）已被清理", NO_MASK_SOURCE,
                     {{"success", false}});
    imaging::rh_ai_image_write_mask_sidecar(store_, file, *main_path, *mask_path);
    reply_json(ctx.res, 200, {{"success", true}});
  }

  void composite_preview(RequestContext& ctx) {
    const auto params = composite_request(ctx);
    // Bounded to RH_AI_PREVIEW_MAX_SIDE on the long edge and reuses the shared source cache,
    // unlike apply.
    const auto image = recomposite(*params, RH_AI_PREVIEW_MAX_SIDE, deps_.preview_cache);
    // Previews older than RH_AI_PREVIEW_MAX_AGE_SECONDS (1800 s) are swept on each request.
    sweep(deps_.upload_dir, PREVIEW_PREFIX, RH_AI_PREVIEW_MAX_AGE_SECONDS);
    const std::string name = PREVIEW_PREFIX + core::random_hex(16) + ".png";
    // The alpha is dropped, not flattened: the preview shows the colours.
    vips::VImage rgb =
        image.has_alpha() ? image.extract_band(0, vips::VImage::option()->set("n", image.bands() - 1)) : image;
    // A single grey band is repeated into three so every preview PNG is RGB.
    if (rgb.bands() == 1) rgb = rgb.bandjoin({rgb, rgb});
    // A preview is asked for at every step of a slider and thrown away
    // within minutes: stored without deflate (its size costs nothing on the
    // loopback, deflating it costs more than the compositing) and not
    // flushed to the disk. The rename still shows it only whole.
    const std::string png = imaging::encode_png(rgb, {.compression = 0, .filter = imaging::PngFilter::none});
    const fs::path target = store_.path_for_new(name);
    // The dot-led temporary name does not start with the preview prefix, so sweep never takes a
    // half-written file.
    const fs::path temporary = target.parent_path() / ("." + name + ".tmp");
    try {
      core::write_new_file(temporary, png);
      fs::rename(temporary, target);
    } catch (const std::exception&) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw;
    }
    reply_json(ctx.res, 200, {{"success", true}, {"file", name}, {"url", "/uploads/" + name}});
  }

  void composite_apply(RequestContext& ctx) {
    const auto params = composite_request(ctx);
    // Full size and no cache: the apply result is built from the stored sources each time.
    const auto image = recomposite(*params, std::nullopt, nullptr);
    const std::string name = "rh_ai_" + core::random_hex(16) + "_composed.png";
    // Written directly under its final name, which neither sweep prefix matches.
    imaging::write_png_file(image, store_.path_for_new(name));
    reply_json(ctx.res, 200,
               {{"success", true},
                {"file", name},
                {"url", "/uploads/" + name},
                {"width", image.width()},
                {"height", image.height()}});
  }

  void history_delete(RequestContext& ctx) {
    const std::string who(core::trim(ctx.session.user_account()));
    if (who.empty()) throw AppError(ErrorKind::Unauthorised, NOT_SIGNED_IN);
    std::int64_t id = 0;
    try {
      // std::stoll reads leading digits and throws on none; a throw is answered as a missing
      // record.
      id = std::stoll(ctx.param("history_id"));
    } catch (const std::exception&) {
      throw AppError(ErrorKind::NotFound, "记录不存在", {}, {{"success", false}});
    }
    // The removal is limited to this account's rows of the AI image tool, so another account's id
    // reads as not found.
    if (!deps_.history.remove_for_account(who, id, std::string(cloud::RH_AI_IMAGE_TOOL)))
      throw AppError(ErrorKind::NotFound, "记录不存在", {}, {{"success", false}});
    reply_json(ctx.res, 200, {{"success", true}});
  }

 private:
  // Opens with the upload pixel cap and sequential access; a too-large image keeps its own
  // message, and any other failure gets the generic one.
  void check_source_image(const fs::path& path) const {
    try {
      imaging::open_image_file(path, {.max_pixels = config::MAX_UPLOAD_IMAGE_PIXELS, .sequential = true});
    } catch (const imaging::ImageTooLargeError& e) {
      throw AppError(ErrorKind::InvalidValue, e.what());
    } catch (const std::exception&) {
      throw AppError(ErrorKind::InvalidValue, INVALID_IMAGE);
    }
  }

  // Returns params only when they were read; otherwise it throws, so callers dereference without
  // checking.
  std::optional<RhCompositeParams> composite_request(RequestContext& ctx) const {
    const auto body = ctx.json_lenient();
    auto params = rh_composite_params(body.value_or(json::object()));
    if (!params) throw AppError(ErrorKind::InvalidValue, INVALID_NAME, {}, {{"success", false}});
    return params;
  }

  vips::VImage recomposite(const RhCompositeParams& p, std::optional<int> max_side,
                           imaging::RecompositeSourceCache* cache) const {
    std::optional<vips::VImage> image;
    try {
      image = imaging::rh_ai_image_recomposite(store_, p.file, p.feather, p.direction, max_side, p.expand, cache);
    } catch (const imaging::ImageDecodeError& e) {
      throw AppError(ErrorKind::InvalidValue, e.what(), {}, {{"success", false}});
    }
    if (!image)
      throw AppError(ErrorKind::NotFound, "这条结果缺少合成素材（主图或遮罩已被清理）", NO_MASK_SOURCE,
                     {{"success", false}});
    return *image;
  }

  // The answer members naming the results, for a success and for what a
  // stopped generation kept.
  static json partial_answer(const cloud::RhAiImageResult& r) {
    const std::size_t n = r.files.size();
    json masked_urls = json::array();
    json sources = json::array();
    json changes = json::array();
    bool no_change = false;
    // Every list has exactly n entries; shorter side lists are padded, with "" in masked_urls and
    // null in the others.
    for (std::size_t i = 0; i < n; ++i) {
      const auto& m = i < r.masked_files.size() ? r.masked_files[i] : std::nullopt;
      masked_urls.push_back(m ? "/uploads/" + *m : std::string());
      const auto& s = i < r.mask_sources.size() ? r.mask_sources[i] : std::nullopt;
      sources.push_back(s ? json{{"main", s->main}, {"mask", s->mask}} : json(nullptr));
      const auto& c = i < r.mask_changes.size() ? r.mask_changes[i] : std::nullopt;
      changes.push_back(c ? json(*c) : json(nullptr));
      // One result below the threshold is enough to set mask_no_change.
      if (c && *c < NO_CHANGE) no_change = true;
    }
    return {{"result_files", r.files},
            {"result_urls", url_list(r.files)},
            {"masked_files", optional_names(r.masked_files, n)},
            {"masked_urls", masked_urls},
            {"mask_sources", sources},
            {"mask_changes", changes},
            {"mask_no_change", no_change}};
  }

  void record_history(const std::string& who, const cloud::RhAiImageRequest& request,
                      const cloud::RhAiImageResult& result, std::int64_t elapsed_ms, const std::string& status,
                      const std::string& error) const {
    // Reuses the answer's masked_files and mask_sources so the history row matches what the page
    // received.
    const json answer = partial_answer(result);
    json params = {{"ratio", request.ratio},
                   {"tier", request.tier},
                   {"count", std::clamp(request.count, 1, cloud::RH_AI_IMAGE_MAX_COUNT)},
                   {"transparent", request.transparent},
                   {"preserve_ratio", request.main && request.ratio == cloud::RH_AI_IMAGE_ORIGINAL_RATIO},
                   {"fast", request.fast},
                   {"mask", request.mask.has_value()},
                   {"references", request.references.size()},
                   {"rh_coins", std::to_string(result.coins)},
                   {"elapsed_ms", elapsed_ms},
                   {"masked_files", answer["masked_files"]},
                   {"mask_sources", answer["mask_sources"]}};
    if (!error.empty()) params["error"] = error;
    storage::GenerationHistoryRow row;
    // files.front() needs at least one file; both callers ensure n > 0.
    row.common = {who, TOOL_NAME, result.files.front(), std::string(cloud::RH_AI_IMAGE_TOOL), 1};
    row.prompt = request.prompt;
    row.params = params.dump();
    row.result_files = json(result.files).dump();
    row.elapsed_ms = elapsed_ms;
    row.rh_coins = result.coins;
    row.status = status;
    // A failed insert is logged, not thrown, so the generation's answer still goes out.
    try {
      deps_.history.add_generation(row);
    } catch (const std::exception& e) {
      // The pictures are on disk and in the answer; a lost row only hides
      // them from the history.
      core::console_line(std::string(TAG) + "写入历史记录失败: " + e.what());
    }
  }

  RhAiImageDeps deps_;
  storage::FileStore store_;
};

}  // namespace
}  // namespace rh_ai_routes

using rh_ai_routes::RhAiImageRoutes;
using rh_ai_routes::text_of;
using rh_ai_routes::usable_bare_name;
using rh_ai_routes::whole_field;

// A missing field reads as empty and takes the defaults below; a count of "7" is clamped to
// cloud::RH_AI_IMAGE_MAX_COUNT.
cloud::RhAiImageRequest rh_ai_image_request_from_form(const std::map<std::string, std::string>& fields) {
  auto field_text = [&](const char* key) {
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : std::string(core::trim(it->second));
  };
  cloud::RhAiImageRequest request;
  request.prompt = field_text("prompt");
  request.ratio = field_text("ratio");
  if (request.ratio.empty()) request.ratio = "1:1";
  request.tier = core::to_upper_ascii(field_text("tier"));
  if (request.tier.empty()) request.tier = "2K";
  request.transparent = query_flag(field_text("transparent"));
  request.fast = query_flag(field_text("fast"));
  // An unreadable feather leaves the request's own default feather value.
  if (const auto f = whole_field(field_text("mask_feather")))
    request.mask_feather = static_cast<int>(std::clamp<std::int64_t>(*f, 0, imaging::RH_AI_MASK_FEATHER_MAX));
  request.mask_feather_direction = imaging::feather_direction_from_text(field_text("mask_feather_direction"));
  if (const auto e = whole_field(field_text("mask_expand")))
    request.mask_expand = static_cast<int>(std::clamp<std::int64_t>(*e, 0, imaging::RH_AI_MASK_FEATHER_MAX));
  request.count = static_cast<int>(
      std::clamp<std::int64_t>(whole_field(field_text("count")).value_or(1), 1, cloud::RH_AI_IMAGE_MAX_COUNT));
  return request;
}

std::optional<RhCompositeParams> rh_composite_params(const json& body) {
  if (!body.is_object()) return std::nullopt;
  RhCompositeParams p;
  p.file = text_of(body, "file");
  if (!usable_bare_name(p.file)) return std::nullopt;
  // Truncated, then clamped: 12.9 gives 12, -3 gives 0; an absent or non-numeric value gives
  // nothing.
  auto clamped = [&](const char* key) -> std::optional<int> {
    const auto it = body.find(key);
    if (it == body.end()) return std::nullopt;
    const auto v = number_value(*it);
    if (!v) return std::nullopt;
    return static_cast<int>(std::clamp(std::trunc(*v), 0.0, static_cast<double>(imaging::RH_AI_MASK_FEATHER_MAX)));
  };
  p.feather = clamped("feather");
  // An unreadable feather stays absent, while an unreadable expansion becomes 0.
  p.expand = clamped("expand").value_or(0);
  const auto d = body.find("direction");
  // A direction that is not a string is read as "".
  p.direction = imaging::feather_direction_from_text(d != body.end() && d->is_string() ? d->get<std::string>() : "");
  return p;
}

void register_rh_ai_image_routes(ApiApp& app, RhAiImageDeps deps) {
  // Each bound handler holds a copy of the shared_ptr, so the routes object lives as long as any
  // handler does.
  auto routes = std::make_shared<RhAiImageRoutes>(std::move(deps));
  auto bind = [routes](void (RhAiImageRoutes::*method)(RequestContext&)) -> Handler {
    return [routes, method](RequestContext& ctx) { ((*routes).*method)(ctx); };
  };
  // Every route sits behind the login guard; generate and history_delete still check the account
  // name themselves.
  const Guard login = app.require_login();
  // Only the generation route raises the body limit, to RH_AI_IMAGE_MAX_BODY_BYTES; the JSON
  // routes keep the default limit.
  app.add_routes({
      {{"POST"}, "/api/rh-ai-image", {login}, bind(&RhAiImageRoutes::generate), RH_AI_IMAGE_MAX_BODY_BYTES},
      {{"POST"}, "/api/rh-ai-image/target-size", {login}, bind(&RhAiImageRoutes::target_size)},
      {{"POST"}, "/api/rh-ai-image/ensure-mask-source", {login}, bind(&RhAiImageRoutes::ensure_mask_source)},
      {{"POST"}, "/api/rh-ai-image/composite-preview", {login}, bind(&RhAiImageRoutes::composite_preview)},
      {{"POST"}, "/api/rh-ai-image/composite-apply", {login}, bind(&RhAiImageRoutes::composite_apply)},
      {{"DELETE"}, "/api/rh-ai-image/history/<int:history_id>", {login}, bind(&RhAiImageRoutes::history_delete)},
  });
}

}  // namespace lumidrel::api
