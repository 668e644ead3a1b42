/*
 * Generates images through a RunningHub AI app. runninghub_ai_image loops over the requested
 * count. For each run it resets the account's process record and calls rh_ai_image_submit, which
 * uploads the main image (with a baked mask if one is given) and the references, then submits,
 * retrying while the service's queue is full. It then polls with rh_ai_image_poll, which publishes
 * an estimated percent, and gathers the results with collect_results. The node entries sent to the
 * app come from a defaults table overlaid by a configuration read at each submission. Cancellation
 * is read from the shared process states at fixed points, and a TaskCancelled exception ends the
 * whole loop.
 */
#include "cloud/ai_image.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "core/console.hpp"
#include "core/crypto.hpp"
#include "core/json_util.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "imaging/generation_sizes.hpp"
#include "imaging/mask_sidecar.hpp"
#include "jobs/process_state.hpp"
#include "storage/file_store.hpp"

namespace lumidrel::cloud {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* TAG = "[RH-AI] ";

bool has_text(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The service's "queue is full" refusal: its code 421, in the answer's words
// or as the HTTP status.
bool queue_full(const RunningHubError& e) {
  // A transport error carries the HTTP status. Any other error is matched by its text, so a
  // message containing "421" anywhere also counts as a full queue.
  if (const auto* transport = dynamic_cast<const RunningHubTransportError*>(&e))
    if (transport->http_status() == 421) return true;
  const std::string_view text = e.what();
  return has_text(text, "421") || has_text(text, "TASK_QUEUE_MAXED");
}

const ordered_json* member(const ordered_json& obj, const char* key) {
  // Returns null for a non-object or a missing key, so lookups along an unexpected answer need no
  // checks of their own.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text_of(const ordered_json* v) {
  // A string comes back unquoted; any other value comes back as its JSON text, so a numeric taskId
  // 123 gives "123".
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

// The whole part of a number the service sends as text or as a number;
// anything unreadable counts nothing.
std::int64_t whole_part_of(const ordered_json* v) {
  // "12.9" and 12.9 both give 12, and "-3.5" gives -3. "abc" and "inf" give 0. "12abc" gives 12,
  // because only an empty parse is rejected.
  const std::string text(core::trim(text_of(v)));
  if (text.empty()) return 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || !std::isfinite(value)) return 0;
  return static_cast<std::int64_t>(std::trunc(value));
}

// Result files are served from our own origin: only image extensions may
// come from the service's answer, or a remote answer could have the page
// load script from us.
std::string result_extension(const ordered_json& entry) {
  // Matched after trimming and lower-casing, so " PNG " gives "png"; anything else, including a
  // missing type, gives "png".
  const std::string type = core::to_lower_ascii(core::trim(text_of(member(entry, "outputType"))));
  for (const char* allowed : {"png", "jpg", "jpeg", "webp"})
    if (type == allowed) return type;
  return "png";
}

// Only absolute http or https addresses are fetched; the prefix test is case-sensitive.
bool downloadable(std::string_view url) { return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0; }

std::string fixed(double value, int decimals) {
  char buf[64];
  // The value is formatted with that many decimals: fixed(2.0, 1) gives "2.0".
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

}  // namespace

bool is_rh_ai_image_ratio(std::string_view ratio) {
  return std::find(RH_AI_IMAGE_RATIOS.begin(), RH_AI_IMAGE_RATIOS.end(), ratio) != RH_AI_IMAGE_RATIOS.end();
}

bool is_rh_ai_image_tier(std::string_view tier) {
  return std::find(RH_AI_IMAGE_TIERS.begin(), RH_AI_IMAGE_TIERS.end(), tier) != RH_AI_IMAGE_TIERS.end();
}

json rh_ai_image_defaults() {
  // Each node entry pairs a node id of the app with the field it sets. references lists one node
  // id per reference slot, and its field is always "image" in rh_ai_image_nodes.
  auto node = [](const char* id, const char* field) { return json{{"nodeId", id}, {"fieldName", field}}; };
  return {{"webapp_id", "2105140282550480897"},
          {"instance_type", "default"},
          {"prompt", node("22", "Text")},
          {"image", node("196", "image")},
          {"references", json::array({"2", "3", "4", "5", "6"})},
          {"ratio", node("39", "比例")},
          {"megapixels", node("39", "百万像素")},
          {"transparent", node("198", "value")},
          {"disable_mask", node("197", "value")}};
}

json rh_ai_image_config(const json& configured) {
  json table = rh_ai_image_defaults();
  if (!configured.is_object()) return table;
  // A configured key replaces its default whole, and unknown keys are copied as well. A null or
  // empty-string value keeps the default, and a configuration that is not an object yields the
  // defaults.
  for (const auto& [key, value] : configured.items()) {
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) continue;
    table[key] = value;
  }
  return table;
}

double rh_ai_image_expected_seconds(double megapixels) {
  // A non-positive or non-finite value counts as 1, with 0.2 as the floor. For example, 4 MP gives
  // 50 + 30 + 3.52 = 83.52 seconds.
  const double mp = std::max(0.2, megapixels > 0 && std::isfinite(megapixels) ? megapixels : 1.0);
  return 50 + 7.5 * mp + 0.22 * mp * mp;
}

ordered_json rh_ai_image_nodes(const json& table, const std::string& prompt, const std::string& ratio,
                               double megapixels, bool transparent, bool disable_mask,
                               const std::optional<std::string>& main_name,
                               const std::vector<std::string>& reference_names) {
  // The nodes are sent in this order: main image, references, prompt, ratio, megapixels,
  // transparency, mask switch.
  ordered_json nodes = ordered_json::array();
  // A configured entry that is not a node ({nodeId, fieldName}) sends nothing
  // rather than a broken entry the app would refuse.
  auto add = [&](const char* key, ordered_json value) {
    const auto it = table.find(key);
    if (it == table.end() || !it->is_object()) return;
    nodes.push_back({{"nodeId", core::member_as_text(*it, "nodeId")},
                     {"fieldName", core::member_as_text(*it, "fieldName")},
                     {"fieldValue", std::move(value)}});
  };
  if (main_name) add("image", *main_name);
  if (const auto slots = table.find("references"); slots != table.end() && slots->is_array()) {
    // Only as many references are sent as there are both slots and names: 5 slots and 7 names send
    // 5.
    const std::size_t n = std::min(slots->size(), reference_names.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto& slot = (*slots)[i];
      // A slot id that is not a string is written as its JSON text.
      nodes.push_back({{"nodeId", slot.is_string() ? slot.get<std::string>() : slot.dump()},
                       {"fieldName", "image"},
                       {"fieldValue", reference_names[i]}});
    }
  }
  add("prompt", prompt);
  // An empty ratio sends no ratio node at all.
  if (!ratio.empty()) add("ratio", ratio);
  add("megapixels", megapixels);
  add("transparent", transparent);
  add("disable_mask", disable_mask);
  return nodes;
}

double rh_ai_image_estimated_percent(double elapsed, double expected, double base, double span) {
  // Elapsed time becomes a percent of the expected time, with the expectation at least 1 so
  // nothing divides by zero. That percent is then mapped into this run's share. With base 50, span
  // 50 and 30 of 60 s elapsed, run is 50 and the result is 50 + 50*50/100 = 75, unless the cap is
  // lower.
  const double run = std::min(RH_AI_IMAGE_PROGRESS_CAP, std::max(0.0, elapsed) * 100 / std::max(1.0, expected));
  return std::min(RH_AI_IMAGE_PROGRESS_CAP, base + run * span / 100);
}

std::string rh_ai_image_progress_message(double elapsed, double expected) {
  const double remaining = expected - elapsed;
  // While more than the floor remains, a countdown is shown, rounded half to even (12.5 gives 12).
  // After that, the elapsed whole seconds are shown instead, because the estimate has been used
  // up.
  if (remaining > RH_AI_IMAGE_REMAINING_MESSAGE_FLOOR)
    return "预计还需约 " + std::to_string(std::max<std::int64_t>(0, core::round_half_even(remaining))) + " 秒";
  return "仍在生成，已用时 " + std::to_string(static_cast<std::int64_t>(std::max(0.0, std::floor(elapsed)))) + " 秒";
}

RhAiImageGenerator::RhAiImageGenerator(RunningHubApi& api, RhTaskFollower& follower,
                                       jobs::ProcessStates& process_states, jobs::BatchItems& process_results,
                                       fs::path upload_dir, config::Timings timings, RhAiImageConfigReader read_config)
    : api_(api),
      follower_(follower),
      states_(process_states),
      results_(process_results),
      upload_dir_(std::move(upload_dir)),
      timings_(timings),
      read_config_(std::move(read_config)) {}

void RhAiImageGenerator::check_cancel(const std::string& account) const {
  // Throws TaskCancelled as soon as the shared state for this account records a cancel request.
  if (jobs::process_cancel_requested(states_, account)) throw jobs::TaskCancelled();
}

RhAiImageSubmission RhAiImageGenerator::rh_ai_image_submit(const RhAiImageRequest& request) {
  // Read at every submission, so a configuration changed while the program
  // runs applies to the next picture.
  const json table = rh_ai_image_config(read_config_ ? read_config_() : json());
  RhAiImageSubmission out;
  // Megapixels come from the tier and ratio alone, so the submission and the overall estimate
  // agree.
  out.megapixels = imaging::rh_ai_image_megapixels(request.tier, request.ratio);
  out.expected_seconds = rh_ai_image_expected_seconds(out.megapixels);
  const std::string& account = request.account;

  std::optional<std::string> main_name;
  if (request.main) {
    fs::path upload = *request.main;
    std::optional<fs::path> baked;
    // The mask is baked into a copy of the main image before upload. If baking fails, the plain
    // main image is uploaded and the run goes on.
    if (request.mask) {
      try {
        baked = imaging::rh_ai_image_bake_mask(storage::FileStore(upload_dir_), *request.main, *request.mask,
                                               request.mask_expand);
        upload = *baked;
      } catch (const std::exception& e) {
        core::console_line(std::string(TAG) + "遮罩烘焙失败，按无遮罩上传：" + e.what());
      }
    }
    // The baked copy is removed when this block ends, whether the upload returns or throws; the
    // guard refers to baked, which outlives it.
    struct RemoveBaked {
      const std::optional<fs::path>& path;
      ~RemoveBaked() {
        std::error_code ignored;
        if (path) fs::remove(*path, ignored);
      }
    } remove_baked{baked};
    main_name = api_.rh_upload_image(upload, account);
  }
  std::vector<std::string> reference_names;
  // References are uploaded in request order, and that order maps their names onto the reference
  // slots.
  for (const auto& reference : request.references) reference_names.push_back(api_.rh_upload_image(reference, account));

  out.nodes = rh_ai_image_nodes(table, request.prompt, request.ratio, out.megapixels, request.transparent,
                                !request.mask.has_value(), main_name, reference_names);
  const std::string webapp_id = core::member_as_text(table, "webapp_id");
  std::string instance_type = core::member_as_text(table, "instance_type");
  if (instance_type.empty()) instance_type = "default";

  auto client = api_.client();
  // Only queue-full refusals are retried, up to RH_AI_IMAGE_QUEUE_RETRIES attempts in all, with a
  // pause between attempts. Any other RunningHubError, and the last queue-full refusal, propagate.
  for (int attempt = 1;; ++attempt) {
    try {
      const auto answer = client.run_ai_app(webapp_id, out.nodes, account, instance_type);
      const auto* id = member(answer, "taskId");
      // The task id is read from the top level first, then from under data.
      if (!id || id->is_null() || text_of(id).empty())
        if (const auto* data = member(answer, "data")) id = member(*data, "taskId");
      out.task_id = text_of(id);
      if (!out.task_id.empty()) break;
      // An empty id is the service saying no in a shape the client lets
      // through; its code (421 for a full queue) decides what follows.
      std::string why = text_of(member(answer, "errorMessage"));
      if (const auto code = text_of(member(answer, "errorCode")); !code.empty()) why += " (" + code + ")";
      // The account's API key is removed from the text before it goes into the exception.
      throw RunningHubRefusal("AI 应用提交失败: " + api_.without_api_key(account, why));
    } catch (const RunningHubError& e) {
      if (!queue_full(e) || attempt >= RH_AI_IMAGE_QUEUE_RETRIES) throw;
      core::console_line(std::string(TAG) + "RunningHub 队列已满，稍后重试 (" + std::to_string(attempt) + "/" +
                         std::to_string(RH_AI_IMAGE_QUEUE_RETRIES) + ")");
      std::this_thread::sleep_for(timings_.rh_ai_queue_full_pause);
    }
  }
  core::console_line(std::string(TAG) + "已提交 " + out.task_id + " (mp=" + fixed(out.megapixels, 1) +
                     " tier=" + request.tier + " ratio=" + request.ratio + ")");
  return out;
}

RhAiImagePollResult RhAiImageGenerator::rh_ai_image_poll(const std::string& task_id, const std::string& account,
                                                         double expected_seconds, double progress_base,
                                                         double progress_span, std::chrono::milliseconds interval) {
  // The interval is raised to the configured minimum; the first query comes only after one full
  // interval.
  interval = std::max(interval, timings_.rh_ai_min_poll_interval);
  const auto started = std::chrono::steady_clock::now();
  auto client = api_.client();
  for (;;) {
    std::this_thread::sleep_for(interval);
    check_cancel(account);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The time limit counts from the start of polling, not from submission.
    if (elapsed > timings_.rh_ai_poll_time_limit)
      throw RunningHubError("AI 应用超时未完成" + rh_task_whereabouts(task_id));

    auto answer = client.query_ai_app(task_id, account);
    const std::string status = [&] {
      std::string s = core::to_upper_ascii(core::trim(text_of(member(answer, "status"))));
      return s;
    }();
    // Any of these statuses ends polling. Any other status, including an empty one, keeps the loop
    // waiting.
    if (status == "SUCCESS" || status == "FAILED" || status == "CANCELLED" || status == "CANCELED" ||
        status == "ERROR") {
      RhAiImagePollResult out;
      out.status = status;
      if (const auto* r = member(answer, "results"); r && r->is_array()) out.results = *r;
      if (const auto* u = member(answer, "usage"); u && u->is_object()) out.usage = *u;
      out.raw = std::move(answer);
      return out;
    }

    // The clock the estimate runs on is the time scale of the waits, so a
    // shortened run in tests moves the bar as a real one would.
    const double scale = static_cast<double>(timings_.rh_ai_poll_interval.count()) / 3000.0;
    const double seconds = std::chrono::duration<double>(elapsed).count() / (scale > 0 ? scale : 1.0);
    jobs::ProgressUpdate u;
    u.stage = "processing";
    u.source = "estimate";
    u.task_id = task_id;
    u.percent = rh_ai_image_estimated_percent(seconds, expected_seconds, progress_base, progress_span);
    u.message = rh_ai_image_progress_message(seconds, expected_seconds);
    jobs::set_process_progress(states_, results_, account, u);
  }
}

// Each run gets a fresh record that keeps the percent reached so far and the run token. A record
// already in a final stage is left alone.
void RhAiImageGenerator::replace_record_for_run(const std::string& account, int run, int count) {
  const double now = core::now_epoch();
  states_.modify(account, [&](jobs::ProcessState& s) {
    if (jobs::is_final_stage(s.stage)) return;
    jobs::ProcessState fresh;
    fresh.stage = "submitting";
    // With count 3 and run 1, the message shows "2/3".
    fresh.message = count > 1 ? "正在提交第 " + std::to_string(run + 1) + "/" + std::to_string(count) + " 张..."
                              : std::string("正在提交到 RunningHub...");
    fresh.percent = s.percent.value_or(0);
    fresh.started_at = now;
    fresh.run_token = s.run_token;
    // A cancel asked for between two runs is not lost with the old record.
    if (s.cancel_requested.value_or(false)) {
      fresh.cancel_requested = true;
      fresh.stage = s.stage;
      fresh.message = s.message;
    }
    s = std::move(fresh);
  });
}

void RhAiImageGenerator::collect_results(const RhAiImageRequest& request, int run, const ordered_json& results,
                                         RhAiImageResult& out) {
  const storage::FileStore uploads(upload_dir_);
  const bool masked = request.main && request.mask;
  for (std::size_t j = 0; j < results.size(); ++j) {
    const auto& entry = results[j];
    const std::string url = text_of(member(entry, "url"));
    // Results without an address are skipped silently; addresses that are not http or https are
    // logged and skipped.
    if (url.empty()) continue;
    if (!downloadable(url)) {
      core::console_line(std::string(TAG) + "跳过无法下载的结果地址（第 " + std::to_string(run + 1) + " 张）");
      continue;
    }
    // A random part plus the run and result index makes each stored name new, so repeated runs
    // never overwrite earlier files.
    const std::string stem = "rh_ai_" + core::random_hex(16) + "_" + std::to_string(run) + "_" + std::to_string(j);
    const fs::path stored = follower_.rh_download_result(url, upload_dir_ / (stem + "." + result_extension(entry)));
    const std::string raw_name = stored.filename().string();

    std::optional<std::string> masked_name;
    std::optional<RhAiMaskSources> sources;
    std::optional<double> change;
    // A failed composite or sidecar leaves the raw result in place. The change score is computed
    // even when compositing failed.
    if (masked) {
      const std::string name =
          "rh_ai_" + core::random_hex(16) + "_" + std::to_string(run) + "_" + std::to_string(j) + "_masked.png";
      try {
        imaging::rh_ai_image_composite_mask(stored, *request.main, *request.mask, upload_dir_ / name,
                                            request.mask_feather, request.mask_feather_direction, request.mask_expand);
        imaging::rh_ai_image_write_mask_sidecar(uploads, raw_name, *request.main, *request.mask);
        masked_name = name;
        sources = RhAiMaskSources{request.main->filename().string(), request.mask->filename().string()};
      } catch (const std::exception& e) {
        core::console_line(std::string(TAG) + "遮罩合成失败，只返回原始结果: " + e.what());
      }
      change = imaging::rh_ai_image_mask_change_score(stored, *request.main, *request.mask);
    }
    // The four lists grow together, one entry per downloaded result, so index k of each describes
    // the same file.
    out.files.push_back(raw_name);
    out.masked_files.push_back(masked_name);
    out.mask_sources.push_back(sources);
    out.mask_changes.push_back(change);
  }
}

void RhAiImageGenerator::runninghub_ai_image(const RhAiImageRequest& request, RhAiImageResult& out) {
  // The count is clamped: 0 becomes 1, and anything above RH_AI_IMAGE_MAX_COUNT becomes that
  // maximum.
  const int count = std::clamp(request.count, 1, RH_AI_IMAGE_MAX_COUNT);
  const std::string& account = request.account;
  out = RhAiImageResult{};
  out.count = count;
  out.megapixels = imaging::rh_ai_image_megapixels(request.tier, request.ratio);
  const double per_run = rh_ai_image_expected_seconds(out.megapixels);
  // The expected total is rounded to one decimal: 83.52 s for 3 runs is 250.56, times 10 gives
  // 2505.6, which rounds to 2506, so the result is 250.6.
  out.expected_seconds = static_cast<double>(core::round_half_even(per_run * count * 10)) / 10.0;
  const auto interval = request.fast ? timings_.rh_ai_fast_poll_interval : timings_.rh_ai_poll_interval;

  for (int i = 0; i < count; ++i) {
    // The record is replaced before the cancel check. Because the replacement keeps a pending
    // cancel, the check that follows still sees it.
    replace_record_for_run(account, i, count);
    check_cancel(account);
    const auto submission = rh_ai_image_submit(request);
    out.task_ids.push_back(submission.task_id);

    bool cancel = false;
    const double now = core::now_epoch();
    // The task id is stored and the cancel flag read in one locked step, so a cancel arriving
    // later finds the id to call off.
    states_.modify(account, [&](jobs::ProcessState& s) {
      if (jobs::is_final_stage(s.stage)) return;
      s.task_id = submission.task_id;
      s.cloud_started_at = now;
      cancel = s.cancel_requested.value_or(false);
    });
    // A cancel that came while the task was on its way found no task to call
    // off at the service: it is called off here.
    if (cancel) {
      try {
        api_.rh_cancel_task(submission.task_id, account);
      } catch (const std::exception& e) {
        core::console_line(api_.without_api_key(account, std::string(TAG) + "取消任务失败: " + e.what()));
      }
      throw jobs::TaskCancelled();
    }

    // Run i of count fills the slice from i*100/count to (i+1)*100/count: with 4 runs, run 2
    // covers 50–75%.
    const double base = static_cast<double>(i) * 100.0 / count;
    const double span = 100.0 / count;
    const auto polled =
        rh_ai_image_poll(submission.task_id, account, submission.expected_seconds, base, span, interval);
    if (polled.status != "SUCCESS") {
      // A cancel asked for while the last query was on its way reaches the
      // service first: its CANCELED is the user's cancel, not a failure.
      check_cancel(account);
      std::string why = text_of(member(polled.raw, "errorMessage"));
      if (why.empty()) why = "AI 应用返回 " + polled.status;
      throw RunningHubError(api_.without_api_key(account, why));
    }
    // Coins and cost time add up across runs; unreadable values add 0.
    out.coins += whole_part_of(member(polled.usage, "consumeCoins"));
    out.cost_time += whole_part_of(member(polled.usage, "taskCostTime"));
    collect_results(request, i, polled.results, out);
  }
}

}  // namespace lumidrel::cloud
