/*
 * Serves the processing routes through one ProcessRoutes object shared by every handler that
 * register_process_routes binds. A POST to /api/process becomes a batch when "filenames" (or
 * "files", but only when "filenames" is absent) is a non-empty array; otherwise one file is
 * processed. A single cloud task runs inside the request and holds the account's process-state
 * record from start to finish. The local tool instead starts a thread and answers with a job id,
 * which cartoon_progress then reports on. Batch items go to the shared queue for a background
 * worker, and the status and cancel routes read or flag those same shared records.
 */
#include "api/process_routes.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <memory>
#include <vector>

#include "api/diagnostic_routes.hpp"
#include "api/frame/frame.hpp"
#include "cloud/local_upscaler.hpp"
#include "config/config.hpp"
#include "core/console.hpp"
#include "core/crypto.hpp"
#include "core/json_util.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "imaging/image_io.hpp"
#include "jobs/batch.hpp"
#include "jobs/cartoon_jobs.hpp"
#include "jobs/job_threads.hpp"
#include "jobs/process_state.hpp"
#include "storage/file_store.hpp"

namespace lumidrel::api {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOCAL_TOOL = "cartoon_upscale";
constexpr int HISTORY_FALLBACK_SCALE = 2;
constexpr std::size_t BATCH_ID_MAX_CHARS = 80;
constexpr std::size_t EXTRA_PROMPT_MAX_CHARS = 500;
constexpr std::int64_t DEFAULT_HISTORY_LIMIT = 10;

constexpr const char* NOT_SIGNED_IN = "未登录";
constexpr const char* FROZEN = "账号已被冻结，请联系管理员";
constexpr const char* BUSY = "已有云端任务正在处理，请等待完成或取消后再试";

// The page's reply to a batch item's cancel.
void reply_batch_cancel(Response& res, const jobs::BatchCancel& out) {
  using Outcome = jobs::BatchCancelOutcome;
  // NotFound is a 404 thrown with canceled false. A Finished item reports canceled only when its
  // final status is "canceled". Canceled and Canceling differ only in pending.
  switch (out.outcome) {
    case Outcome::NotFound:
      throw core::AppError(core::ErrorKind::NotFound, "批量任务不存在", {}, {{"canceled", false}});
    case Outcome::Finished:
      return reply_json(res, 200, {{"canceled", out.status == "canceled"}, {"terminal", true}, {"status", out.status}});
    case Outcome::Canceled:
      return reply_json(res, 200, {{"canceled", true}, {"pending", false}, {"status", out.status}});
    case Outcome::Canceling:
      return reply_json(res, 200, {{"canceled", true}, {"pending", true}, {"status", out.status}});
  }
}

// A pointer into obj for key, or nullptr when the key is absent; the pointer is valid only as long
// as obj is.
const json* member_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The tool's table entry for one option; an unknown tool (from at) or an unknown option throws
// std::out_of_range.
const config::NodeParam& node_param(std::string_view tool, std::string_view option) {
  for (const auto& d : config::RH_WORKFLOW_NODE_PARAM_MAP.at(std::string(tool)))
    if (d.option == option) return d;
  throw std::out_of_range("no workflow option " + std::string(option));
}

// Compares each allowed value by JSON equality; an empty allowed list refuses every value.
bool allowed_value(const config::NodeParam& d, const json& value) {
  for (const auto& a : d.allowed)
    if (a == value) return true;
  return false;
}

// One whole-number option of a tool, checked against the tool's table.
std::int64_t integer_option(const json& body, std::string_view tool, const char* option, const char* message) {
  // A missing member takes the table's default, which must still be in the allowed list. A present
  // member that whole_number cannot read, or whose value is not allowed, throws with message.
  const auto& d = node_param(tool, option);
  const json* v = member_of(body, option);
  const auto n = v ? whole_number(*v) : d.default_value.get<std::int64_t>();
  if (!n || !allowed_value(d, *n)) throw core::InvalidValueError(message);
  return *n;
}

json old_photo_params(const json& body) {
  constexpr const char* message = "老照片修复参数无效";
  const auto& clarity_d = node_param("old_photo_restore", "clarity_scale");
  const json* clarity_v = member_of(body, "clarity_scale");
  // Same pattern as integer_option, but read with number_value as a real number and checked
  // against the same kind of allowed list.
  const auto clarity = clarity_v ? number_value(*clarity_v) : clarity_d.default_value.get<double>();
  if (!clarity || !allowed_value(clarity_d, *clarity)) throw core::InvalidValueError(message);

  const json* prompt_v = member_of(body, "extra_prompt");
  std::string prompt;
  // A text extra_prompt is trimmed, then cut to EXTRA_PROMPT_MAX_CHARS UTF-8 characters. A missing
  // or null one gives an empty prompt; any other type is refused.
  if (prompt_v && prompt_v->is_string())
    prompt = core::utf8_truncate(core::trim(prompt_v->get_ref<const std::string&>()), EXTRA_PROMPT_MAX_CHARS);
  else if (prompt_v && !prompt_v->is_null())
    throw core::InvalidValueError(message);

  return {{"clarity_scale", *clarity},
          {"enhance_restore", parse_bool(member_of(body, "enhance_restore"), false)},
          {"extra_prompt", prompt}};
}

// Refuses (core::InvalidValueError, 400) a local enlargement whose result
// would pass the image layer's pixel cap, before the model runs for minutes
// only to fail at the end. A source that cannot be read is left to its run,
// which fails with the upscaler's own words.
void check_local_result_size(const fs::path& source, int scale) {
  std::int64_t width = 0;
  std::int64_t height = 0;
  // The open is capped at the image layer's default pixel limit. A source over that cap still
  // yields its dimensions through ImageTooLargeError, so the result check below runs on them too.
  try {
    const auto image =
        imaging::open_image_file(source, {.max_pixels = imaging::DEFAULT_MAX_PIXELS, .sequential = true});
    width = image.width();
    height = image.height();
  } catch (const imaging::ImageTooLargeError& e) {
    width = e.width();
    height = e.height();
  } catch (const std::exception&) {
    return;
  }
  // The refusal itself comes from cartoon_result_size, which is given the source's width, height
  // and the factor.
  cloud::cartoon_result_size(width, height, scale);
}

std::string last_path_component(std::string_view name) {
  // Cuts at the last slash or backslash: "a/b\\c.png" gives "c.png", and a name ending in a
  // separator gives an empty string.
  const auto cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// A missing measurement becomes JSON null in the reply.
json optional_number(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

// Holds the dependencies, the upload file store and the local-job threads behind every processing
// handler. One instance is shared by all the handlers, so per-request state lives in the shared
// records reached through deps_.
class ProcessRoutes {
 public:
  // store_ is built from deps_.upload_dir after deps_ has been moved in; this works because deps_
  // is declared before store_.
  explicit ProcessRoutes(ProcessDeps deps) : deps_(std::move(deps)), store_(deps_.upload_dir) {}

  void process(RequestContext& ctx) {
    auto body = ctx.json_lenient();
    // A body that is an empty object is refused just like one that is not an object.
    if (!body || !body->is_object() || body->empty()) throw AppError(ErrorKind::InvalidValue, "请求数据无效");
    const json* names = member_of(*body, "filenames");
    // "files" is consulted only when "filenames" is absent. A "filenames" member that is empty or
    // not an array sends the request down the single path, even when "files" is filled.
    if (!names) names = member_of(*body, "files");
    if (names && names->is_array() && !names->empty()) return process_batch(ctx, *body, *names);
    process_single(ctx, *body);
  }

  void process_status(RequestContext& ctx) {
    // An empty account is refused with 401 before any record is read.
    const auto who = signed_in_account(ctx);
    reply_json(ctx.res, 200, jobs::read_process_status(deps_.process_states, who));
  }

  void process_cancel(RequestContext& ctx) {
    const auto who = signed_in_account(ctx);
    // Checked and flagged in one step: a task that has just ended stays ended.
    const auto record = jobs::request_process_cancel(deps_.process_states, who);
    // When there is no cancellable record, the reply is 404 with canceled false.
    if (!record) {
      return reply_failure(ctx.res, 404, {{"canceled", false}, {"message", "当前没有可取消的云端任务"}});
    }
    // The local progress handle is stopped before the remote cancel. A failing remote cancel is
    // only noted and logged, and the reply still says the cancel was sent.
    jobs::stop_progress_handle(deps_.progress_handles, who);
    if (record->task_id && !record->task_id->empty()) {
      try {
        deps_.pipeline.api().rh_cancel_task(*record->task_id, who);
      } catch (const std::exception& e) {
        const auto text = deps_.pipeline.without_api_key(who, e.what());
        jobs::note_process_cancel_error(deps_.process_states, who, *record->task_id, text);
        core::console_line("[RH] 取消任务失败，本地继续停止: " + text);
      }
    }
    reply_json(ctx.res, 200, {{"canceled", true}, {"message", "取消请求已发送"}});
  }

  void cartoon_progress(RequestContext& ctx) {
    const std::string job_id = ctx.query("job_id").value_or("");
    // The ownership test applies only to a job the registry knows; an id missing from the registry
    // is still looked up in cartoon_jobs.
    const auto registered = job_id.empty() ? std::nullopt : deps_.job_registry.get(job_id);
    // Another account's job is as unknown as a job that never was.
    const bool foreign = registered && registered->account != ctx.session.user_account();
    const auto job = job_id.empty() || foreign ? std::nullopt : deps_.cartoon_jobs.copy_of(job_id);
    if (!job) throw AppError(ErrorKind::NotFound, "任务不存在");
    reply_json(ctx.res, 200, *job);
  }

  void batch_status(RequestContext& ctx) {
    const auto who = ctx.session.user_account();
    // An empty or blank batch_id selects every item of the account.
    const std::string batch_id(core::trim(ctx.query("batch_id").value_or("")));
    // The page polls this every moment of a batch: the caller's records are
    // read in place, under one hold of the lock, and only they are copied.
    json results = json::object();
    json summary;
    deps_.process_results.with_lock([&] {
      std::vector<const jobs::BatchItem*> selected;
      deps_.process_results.for_each([&](const std::string& name, const jobs::BatchItem& record) {
        if (record.account != who) return;
        if (!batch_id.empty() && record.batch_id != batch_id) return;
        results[name] = record;
        selected.push_back(&record);
      });
      // selected points into the records themselves, so the summary is taken before the lock is
      // released.
      summary = jobs::summarize_batch_results(selected);
    });
    reply_json(ctx.res, 200, {{"results", std::move(results)}, {"summary", std::move(summary)}});
  }

  void batch_cancel(RequestContext& ctx) {
    const auto who = ctx.session.user_account();
    // Only the last path component is kept, so "a/b.png" cancels the item stored as "b.png".
    const auto name = last_path_component(ctx.param("filename"));
    auto out = jobs::request_batch_cancel(deps_.process_states, deps_.process_results, who, name);
    // A cloud task behind the item is cancelled remotely. A failure there is recorded on the item,
    // and the reply still comes from out.
    if (out.task_id) {
      try {
        deps_.pipeline.api().rh_cancel_task(*out.task_id, who);
      } catch (const std::exception& e) {
        jobs::note_batch_cancel_error(deps_.process_results, name, who, deps_.pipeline.without_api_key(who, e.what()));
      }
    }
    reply_batch_cancel(ctx.res, out);
  }

  void process_history(RequestContext& ctx) {
    std::int64_t limit = DEFAULT_HISTORY_LIMIT;
    // A limit that whole_number cannot read keeps DEFAULT_HISTORY_LIMIT. Any readable value, zero
    // or negative included, is passed on unchanged.
    if (auto text = ctx.query("limit"))
      if (auto n = whole_number(json(*text))) limit = *n;
    reply_json(ctx.res, 200, {{"history", deps_.history.list_for_account(ctx.session.user_account(), limit)}});
  }

 private:
  static std::string signed_in_account(RequestContext& ctx) {
    auto who = ctx.session.user_account();
    if (who.empty()) throw AppError(ErrorKind::Unauthorised, NOT_SIGNED_IN);
    return who;
  }

  // The stored file a name from the page names; nothing for a refused name,
  // a missing file or anything but a regular file.
  std::optional<fs::path> stored_source(const std::string& name) const {
    try {
      // existing_path throws AppError for a name it refuses. That case and a path that is not a
      // regular file both give nothing; the error_code form keeps is_regular_file from throwing.
      auto path = store_.existing_path(name);
      std::error_code ec;
      if (fs::is_regular_file(path, ec)) return path;
    } catch (const AppError&) {
    }
    return std::nullopt;
  }

  // Asks the administration server first, which stores what it says locally;
  // then the local row decides.
  void refuse_frozen(const std::string& who) {
    // The sync's answer is not used here, and an account with no local row passes this check.
    if (deps_.sync_status_before_use) deps_.sync_status_before_use(who);
    auto row = deps_.accounts.find_user(who);
    if (row && row->status == "frozen") throw AppError(ErrorKind::Forbidden, FROZEN);
  }

  void process_batch(RequestContext& ctx, const json& body, const json& names) {
    const json* tool_v = member_of(body, "tool");
    // A missing, null or empty tool gives "missing tool" with success false. A non-string or
    // unknown tool gives "未知工具" instead.
    if (!tool_v || tool_v->is_null() || (tool_v->is_string() && tool_v->get_ref<const std::string&>().empty()))
      throw AppError(ErrorKind::InvalidValue, "missing tool", {}, {{"success", false}});
    if (!tool_v->is_string() || !config::find_tool(tool_v->get_ref<const std::string&>()))
      throw AppError(ErrorKind::InvalidValue, "未知工具");
    const std::string tool = tool_v->get<std::string>();

    jobs::BatchQueueItem shape;
    shape.tool = tool;
    // instance_type is set only for "plus"; otherwise the item keeps BatchQueueItem's own default.
    if (rh_instance_type_from_request(tool, body) == "plus") shape.instance_type = "plus";
    // Parameters are parsed before any file is looked up, so a bad parameter refuses the batch
    // even when no file exists.
    if (tool == LOCAL_TOOL)
      shape.scale = cartoon_scale_from_request(body);
    else
      shape.workflow_params = parse_workflow_params(tool, body);

    // Each file is looked up once: a delete between two lookups must not
    // leave a name without its path.
    std::vector<std::string> valid;
    std::vector<fs::path> sources;
    // Non-string entries, blank entries and names with no stored file are all skipped silently.
    // valid and sources stay index-aligned.
    for (const auto& entry : names) {
      if (!entry.is_string()) continue;
      std::string name(core::trim(entry.get_ref<const std::string&>()));
      if (name.empty()) continue;
      if (auto source = stored_source(name)) {
        valid.push_back(std::move(name));
        sources.push_back(std::move(*source));
      }
    }
    if (valid.empty()) throw AppError(ErrorKind::InvalidValue, "no valid files", {}, {{"success", false}});
    // Every source is size-checked before anything is queued, so one oversized result refuses the
    // whole batch.
    if (shape.scale)
      for (const auto& source : sources) check_local_result_size(source, static_cast<int>(*shape.scale));

    const auto who = ctx.session.user_account();
    // The frozen check follows the file checks, so a batch with no valid file is refused before
    // the status sync runs.
    refuse_frozen(who);

    std::string batch_id;
    if (const json* id = member_of(body, "batch_id"); id && id->is_string()) {
      batch_id = std::string(core::trim(id->get_ref<const std::string&>()));
      const auto chars = core::utf8_length(batch_id);
      // A supplied id must be 1 to BATCH_ID_MAX_CHARS UTF-8 characters after trimming. Otherwise
      // it is replaced by a random hex id, as a missing or non-string id is.
      if (chars < 1 || chars > BATCH_ID_MAX_CHARS) batch_id.clear();
    }
    if (batch_id.empty()) batch_id = core::random_hex(16);

    const json* meta_v = member_of(body, "file_meta");
    const json no_meta = json::object();
    // file_meta is keyed by the stored name; a missing or non-object file_meta acts as empty.
    const json& meta = meta_v && meta_v->is_object() ? *meta_v : no_meta;
    // All items queued by one request share a single created_at.
    const double created_at = core::now_epoch();
    for (const auto& name : valid) {
      jobs::BatchQueueItem item = shape;
      item.account = who;
      item.filename = name;
      item.batch_id = batch_id;
      // original_name defaults to the stored name, and a string in file_meta replaces it. A
      // numeric size that whole_number cannot read becomes 0.
      item.original_name = name;
      if (const json* m = member_of(meta, name.c_str()); m && m->is_object()) {
        if (const json* n = member_of(*m, "original_name"); n && n->is_string())
          item.original_name = n->get<std::string>();
        if (const json* s = member_of(*m, "size"); s && s->is_number())
          item.original_size = whole_number(*s).value_or(0);
      }
      jobs::enqueue_batch_item(deps_.process_results, deps_.process_queue, std::move(item), created_at);
    }
    // queued counts the accepted names, not the submitted ones.
    reply_json(ctx.res, 200, {{"queued", valid.size()}, {"batch_id", batch_id}});
  }

  void process_single(RequestContext& ctx, const json& body) {
    const json* tool_v = member_of(body, "tool");
    // Unlike the batch path, a missing tool here also gives "未知工具".
    if (!tool_v || !tool_v->is_string() || !config::find_tool(tool_v->get_ref<const std::string&>()))
      throw AppError(ErrorKind::InvalidValue, "未知工具");
    const std::string tool = tool_v->get<std::string>();
    const auto instance_type = rh_instance_type_from_request(tool, body);
    const bool local = tool == LOCAL_TOOL;
    const int local_scale = local ? cartoon_scale_from_request(body) : 0;
    // Tool, mode and parameters are all validated before the file is looked up.
    const json params = local ? json::object() : parse_workflow_params(tool, body);

    const json* name_v = member_of(body, "filename");
    // A missing or non-string filename becomes empty and is refused with 404, like a file that is
    // not stored.
    const std::string filename = name_v && name_v->is_string() ? name_v->get<std::string>() : std::string();
    const auto source = filename.empty() ? std::nullopt : stored_source(filename);
    if (!source) throw AppError(ErrorKind::NotFound, "文件不存在，请重新上传");

    const auto who = ctx.session.user_account();
    // An account with no local row is refused with 403 before refuse_frozen runs its status sync.
    if (!deps_.accounts.find_user(who)) throw AppError(ErrorKind::Forbidden, "账号异常");
    refuse_frozen(who);

    if (local) return start_local_job(ctx, who, tool, filename, *source, local_scale);
    run_cloud_task(ctx, body, who, tool, filename, *source, params, instance_type);
  }

  void start_local_job(RequestContext& ctx, const std::string& who, const std::string& tool,
                       const std::string& filename, const fs::path& source, int scale) {
    // An empty local_upscale function gives 500 before any record is made.
    if (!deps_.local_upscale) throw AppError(ErrorKind::Internal, "本地放大不可用");
    check_local_result_size(source, scale);
    const std::string job_id = core::random_hex(16);
    jobs::JobFields fields;
    fields.stage = "processing";
    fields.tool = tool;
    fields.scale = scale;
    fields.filename = filename;
    // The registry entry carries the account that cartoon_progress compares against the caller's.
    deps_.job_registry.create(who, fields, job_id);
    jobs::start_cartoon_job(deps_.cartoon_jobs, job_id, scale);
    // The result goes to processed_<job_id>.png in the upload directory. The thread captures
    // copies of every value it needs, the function included.
    const fs::path output = deps_.upload_dir / ("processed_" + job_id + ".png");
    try {
      threads_.start([run = deps_.local_upscale, job_id, source, output, scale, who, tool, filename] {
        run(job_id, source, output, scale, who, tool, filename);
      });
    } catch (const std::exception&) {
      // No thread, no run: the record must not stay "processing" (an update
      // would wait for it forever).
      jobs::fail_cartoon_job(deps_.cartoon_jobs, job_id, "本地放大启动失败");
      // Only the cartoon record is marked failed before the error propagates; the registry entry
      // stays.
      throw;
    }
    reply_json(ctx.res, 200, {{"pending", true}, {"job_id", job_id}});
  }

  void run_cloud_task(RequestContext& ctx, const json& body, const std::string& who, const std::string& tool,
                      const std::string& filename, const fs::path& source, const json& params,
                      const std::string& instance_type) {
    jobs::ProcessState record;
    record.stage = "submitting";
    record.message = "高清处理中，请稍候...";
    record.started_at = core::now_epoch();
    // Each account can have only one single cloud task at a time. When one is already running,
    // begin_single_process_state gives nothing and the request ends with 409 TASK_IN_PROGRESS.
    // Every later finish is handed owned.
    auto owned = jobs::begin_single_process_state(deps_.process_states, who, std::move(record));
    if (!owned) throw AppError(ErrorKind::Conflict, BUSY, "TASK_IN_PROGRESS");

    const config::Tool& info = *config::find_tool(tool);
    // Set once the result is downloaded: a later failure must not hide it.
    std::optional<std::string> result_url;
    try {
      // history_scale feeds both the pipeline's pending note and the history row, so the two
      // record the same factor.
      const auto workflow_id = cloud::workflow_id_for_tool(tool);
      const cloud::PendingTaskNote note{filename, history_scale(body, info), {}};
      const auto result =
          deps_.pipeline.runninghub_upscale(source, workflow_id, who, tool, params, instance_type, {}, note);
      // Set right after the download, so a failure in the history write or the audit below still
      // reports the saved result.
      result_url = "/uploads/" + result.result_filename;

      deps_.history.add({who, filename, result.result_filename, tool, history_scale(body, info)});
      deps_.audit.audit_log("PROCESS", who, "tool=" + std::string(info.name));

      // The final record supplies the reply's timing members; each is null when it holds no value.
      const auto final_record =
          jobs::finish_process_done(deps_.process_states, who, result.metrics, core::now_epoch(), owned);
      const auto& m = result.metrics;
      reply_json(ctx.res, 200,
                 {{"success", true},
                  {"result_url", "/uploads/" + result.result_filename},
                  {"tool_name", info.name},
                  {"consume_coins", m.consume_coins ? core::whole_or_fraction(*m.consume_coins) : json(nullptr)},
                  {"elapsed_seconds", optional_number(final_record.elapsed_seconds)},
                  {"cloud_elapsed_seconds", optional_number(final_record.cloud_elapsed_seconds)},
                  {"output_wait_seconds", optional_number(final_record.output_wait_seconds)},
                  {"download_elapsed_seconds", optional_number(final_record.download_elapsed_seconds)},
                  {"total_elapsed_seconds", optional_number(final_record.total_elapsed_seconds)}});
    } catch (const jobs::TaskCancelled&) {
      // A cancel is finished as its own "canceled" stage and answered as ErrorKind::Cancelled
      // (499) with canceled true, not as a failure.
      jobs::stop_progress_handle(deps_.progress_handles, who);
      jobs::ProcessState canceled;
      canceled.stage = "canceled";
      canceled.message = "任务已取消";
      canceled.percent = 0;
      canceled.progress_source = "canceled";
      jobs::finish_process_state(deps_.process_states, who, std::move(canceled), owned);
      throw AppError(ErrorKind::Cancelled, "用户取消", {}, {{"canceled", true}});
    } catch (const std::exception& e) {
      // Every other failure ends in fail_cloud_task, which always throws.
      fail_cloud_task(ctx, who, tool, filename, owned, e, result_url);
    }
  }

  // result_url: the task's downloaded result when the failure came after it
  // (the history write); it stays, and the failure says where it is.
  void fail_cloud_task(RequestContext& ctx, const std::string& who, const std::string& tool,
                       const std::string& filename, const jobs::ProcessStates::Ref& owned, const std::exception& e,
                       const std::optional<std::string>& result_url) {
    jobs::stop_progress_handle(deps_.progress_handles, who);
    // The page, the console and the diagnostic log see the text without the
    // account's key.
    std::string text = deps_.pipeline.without_api_key(who, e.what());
    // The saved result's address is appended to the text that the page, the console and the record
    // all show.
    if (result_url) text += "（结果图已保存: " + *result_url + "）";
    const std::runtime_error scrubbed(text);
    // The diagnostic gets the original exception only when neither scrubbing nor the appended
    // address changed its text; otherwise it gets a runtime_error carrying the shown text.
    const std::exception& shown = text == e.what() ? e : scrubbed;

    jobs::ProcessState failed;
    failed.stage = "failed";
    failed.message = text;
    // The account's state is finished as failed before the diagnostic is written and the error is
    // thrown.
    jobs::finish_process_state(deps_.process_states, who, std::move(failed), owned);
    const auto trace_id = write_route_diagnostic(ctx, deps_.base_dir, "process_unhandled_exception", &shown, who,
                                                 {{"tool", tool}, {"filename", filename}});
    core::console_line("[处理] 未捕获异常: " + text + " | diag_id=" + trace_id);
    json extra = {{"diag_id", trace_id}};
    if (result_url) extra["result_url"] = *result_url;
    // The 500 reply carries diag_id, plus result_url when a result was saved.
    throw AppError(ErrorKind::Internal, "处理失败: " + text, {}, std::move(extra));
  }

  // The factor a history row records: the request's, else the tool's from
  // the tool table (whose 0 means "none"), else 2.
  static int history_scale(const json& body, const config::Tool& info) {
    // A request scale of 3 gives 3. A scale of 0, one whole_number cannot read, or no scale falls
    // back to info.scale, and then to 2 when that is not positive.
    if (const json* v = member_of(body, "scale"))
      if (auto n = whole_number(*v); n && *n >= 1 && *n <= INT32_MAX) return static_cast<int>(*n);
    return info.scale > 0 ? info.scale : HISTORY_FALLBACK_SCALE;
  }

  ProcessDeps deps_;
  storage::FileStore store_;
  jobs::JobThreads threads_;  // last: joined first, while everything the jobs use is still here
};

}  // namespace

// Any tool not named here, including the local tool, has no workflow parameters and gets an empty
// object.
json parse_workflow_params(std::string_view tool, const json& body) {
  if (tool == "ultra_upscale")
    return {{"output_long_side", integer_option(body, tool, "output_long_side", "超清放大参数无效")}};
  if (tool == "hd_backup")
    return {{"tile_count", integer_option(body, tool, "tile_count", "高清放大（备用）档位无效")}};
  if (tool == "portrait_hd") return {{"output_size", integer_option(body, tool, "output_size", "人像高清参数无效")}};
  if (tool == "old_photo_restore") return old_photo_params(body);
  return json::object();
}

std::string rh_instance_type_from_request(std::string_view tool, const json& body) {
  // The local tool ignores instance_type entirely, so even an invalid value is accepted for it.
  if (tool == LOCAL_TOOL) return "default";
  const json* v = member_of(body, "instance_type");
  std::string text;
  if (v && v->is_string())
    text = core::to_lower_ascii(core::trim(v->get_ref<const std::string&>()));
  else if (v && !v->is_null())
    text = "?";  // a number or anything else names no mode
  // For example, " PLUS " gives "plus", null or missing gives "default", and 3 becomes "?" and is
  // refused.
  if (text.empty()) return "default";
  if (text != "plus" && text != "default") throw core::InvalidValueError("运行模式无效");
  return text;
}

int cartoon_scale_from_request(const json& body) {
  const json* v = member_of(body, "scale");
  // Only a missing scale takes the default; a present one, null included, goes to
  // validate_cartoon_scale.
  return v ? cloud::validate_cartoon_scale(*v) : config::LOCAL_UPSCALE_DEFAULT_SCALE;
}

void register_process_routes(ApiApp& app, ProcessDeps deps) {
  // Every handler captures the shared pointer, so the object lives as long as the route table
  // holds them. bind turns each member function into such a handler.
  auto routes = std::make_shared<ProcessRoutes>(std::move(deps));
  auto bind = [routes](void (ProcessRoutes::*method)(RequestContext&)) -> Handler {
    return [routes, method](RequestContext& ctx) { ((*routes).*method)(ctx); };
  };
  // Every route needs login; only /api/process adds the "process" rate limit and the processing
  // admission guard.
  const Guard login = app.require_login();
  app.add_routes({
      {{"POST"},
       "/api/process",
       {login, app.rate_limit("process"), app.require_processing_admission()},
       bind(&ProcessRoutes::process)},
      {{"GET"}, "/api/process_status", {login}, bind(&ProcessRoutes::process_status)},
      {{"POST"}, "/api/process_cancel", {login}, bind(&ProcessRoutes::process_cancel)},
      {{"GET"}, "/api/cartoon_progress", {login}, bind(&ProcessRoutes::cartoon_progress)},
      {{"GET"}, "/api/batch_status", {login}, bind(&ProcessRoutes::batch_status)},
      {{"POST"}, "/api/batch_cancel/<path:filename>", {login}, bind(&ProcessRoutes::batch_cancel)},
      {{"GET"}, "/api/process_history", {login}, bind(&ProcessRoutes::process_history)},
  });
}

}  // namespace lumidrel::api
