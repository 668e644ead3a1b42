#include "cloud/task_polling.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "cloud/rh_result_url.hpp"
#include "core/console.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/numbers.hpp"
#include "imaging/image_io.hpp"
#include "jobs/process_state.hpp"

namespace lumidrel::cloud {

namespace {

using jobs::ProcessState;
using jobs::ProgressUpdate;

// The account's record as one poll loop sees it. The loop writes only a record
// that is there, not final, and names no other task: the page may have been
// handed the final record already, and a newer task of the same account has
// replaced the record with its own.
class PolledRecord {
 public:
  PolledRecord(jobs::ProcessStates& states, jobs::BatchItems& results, const std::string& account,
               const std::string& task_id)
      : states_(states), results_(results), account_(account), task_id_(task_id) {}

  // A copy of the record when the loop may write it.
  std::optional<ProcessState> read() const {
    return states_.with_lock([&]() -> std::optional<ProcessState> {
      auto r = states_.get(account_);
      if (!r || !writable(*r)) return std::nullopt;
      return *r;
    });
  }

  // Runs fn on the record and applies the progress update it answers (if any),
  // all under one hold of the lock of process_states, so the page never sees
  // the fields of one step without its stage. The progress update takes the
  // lock of process_results second, inside.
  template <class F>
  void change(F&& fn) {
    states_.with_lock([&] {
      auto r = states_.get(account_);
      if (!r || !writable(*r)) return;
      std::optional<ProgressUpdate> update = fn(*r);
      if (update) jobs::set_process_progress(states_, results_, account_, *update);
    });
  }

  // The cloud run time, as far as the record knows it.
  std::optional<std::int64_t> mark_cloud_finished() {
    return states_.with_lock([&]() -> std::optional<std::int64_t> {
      auto r = states_.get(account_);
      if (!r || !writable(*r)) return std::nullopt;
      return jobs::mark_cloud_finished(states_, account_);
    });
  }

 private:
  bool writable(const ProcessState& s) const {
    return !jobs::is_final_stage(s.stage) && (!s.task_id || s.task_id->empty() || *s.task_id == task_id_);
  }

  jobs::ProcessStates& states_;
  jobs::BatchItems& results_;
  const std::string& account_;
  const std::string& task_id_;
};

ProgressUpdate poll_progress(std::string stage, std::string message, double percent, std::string source) {
  ProgressUpdate u;
  u.stage = std::move(stage);
  u.message = std::move(message);
  u.percent = percent;
  u.source = std::move(source);
  return u;
}

std::string percent_one_decimal(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

// A wait as the console line names it: "2", or "0.002" under shortened
// timings.
std::string wait_seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(d.count()) / 1000.0);
  std::string s = buf;
  s.erase(s.find_last_not_of('0') + 1);
  return s;
}

// A time limit as a message names it: " 6 小时", " 90 分钟", " 21.6 秒".
std::string duration_text(std::chrono::milliseconds d) {
  constexpr std::int64_t HOUR = 3600 * 1000, MINUTE = 60 * 1000;
  if (d.count() > 0 && d.count() % HOUR == 0) return " " + std::to_string(d.count() / HOUR) + " 小时";
  if (d.count() > 0 && d.count() % MINUTE == 0) return " " + std::to_string(d.count() / MINUTE) + " 分钟";
  return " " + wait_seconds_text(d) + " 秒";
}

std::string poll_status_upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// What the progress texts call the work of a tool: its name from the tool
// table without its aside ("超清放大（优先使用）" is "超清放大").
std::string work_words(std::string_view tool) {
  const config::Tool* t = tool.empty() ? nullptr : config::find_tool(tool);
  if (!t) return "云端";
  const auto aside = t->name.find("（");
  return std::string(t->name.substr(0, aside));
}

// A result download past the download cap.
class RhResultTooLarge : public RunningHubError {
 public:
  using RunningHubError::RunningHubError;
};

// The extension a stored result of this format carries, so that its name,
// its bytes and the type it is served with agree ("" for none we keep).
std::string_view result_extension_of(std::string_view format) {
  if (format == "PNG") return ".png";
  if (format == "JPEG") return ".jpg";
  if (format == "WEBP") return ".webp";
  if (format == "GIF") return ".gif";
  if (format == "BMP") return ".bmp";
  if (format == "TIFF") return ".tiff";
  return "";
}

// The part of an outputs or legacy answer searched first: its `data`, or the
// answer itself when it is no object.
const ordered_json& answer_data_part(const ordered_json& answer) {
  static const ordered_json none;
  if (!answer.is_object()) return answer;
  const auto* data = rh_member(answer, "data");
  return data ? *data : none;
}

}  // namespace

RhTaskFollower::RhTaskFollower(RunningHubApi& api, jobs::ProcessStates& process_states,
                               jobs::BatchItems& process_results, std::filesystem::path upload_dir, std::string rh_base,
                               config::Timings timings, std::uint64_t max_result_bytes)
    : api_(api),
      states_(process_states),
      results_(process_results),
      upload_dir_(std::move(upload_dir)),
      rh_base_(std::move(rh_base)),
      timings_(timings),
      max_result_bytes_(max_result_bytes) {}

void RhTaskFollower::log(const std::string& account, const std::string& line) const {
  core::console_line(api_.without_api_key(account, line));
}

std::optional<std::string> RhTaskFollower::extract_rh_result_url(const ordered_json& results,
                                                                 const ordered_json& raw) const {
  return cloud::extract_rh_result_url(results, raw, rh_base_);
}

RhTaskResult RhTaskFollower::poll_rh_task(const std::string& task_id, const std::string& account,
                                          const CancelCheck& also_cancelled, std::string_view tool) {
  PolledRecord record(states_, results_, account, task_id);
  const std::string working = work_words(tool) + "处理中";
  int success_without_output = 0;
  std::optional<std::int64_t> cloud_elapsed;
  const auto cancel_seen = [&] {
    return jobs::process_cancel_requested(states_, account) || (also_cancelled && also_cancelled());
  };

  const auto followed_since = std::chrono::steady_clock::now();
  for (int attempt = 1;; ++attempt) {
    if (cancel_seen()) throw jobs::TaskCancelled();
    std::this_thread::sleep_for(timings_.rh_poll_interval);
    if (cancel_seen()) throw jobs::TaskCancelled();
    if (std::chrono::steady_clock::now() - followed_since >= timings_.rh_task_time_limit)
      throw RunningHubError("任务等待超过" + duration_text(timings_.rh_task_time_limit) + "仍未结束，已停止等待" +
                                rh_task_whereabouts(task_id),
                            core::ErrorKind::UpstreamTimeout);

    auto [reported, results, raw] = api_.rh_query_task(task_id, account);
    const std::string status = poll_status_upper(std::move(reported));
    const bool early = attempt <= RH_EARLY_POLL_CYCLES;
    log(account, "[RH] 任务状态: " + status + " (attempt " + std::to_string(attempt) + ")");

    // An answer that states no status we know ({"code":0,"data":[{"fileUrl":
    // ...}]}, "SUCCESSFUL") but carries a result address has finished: the
    // address is taken, or the task would be polled without end. A known
    // status keeps its meaning: a failure or a running task's address is
    // never a result.
    const auto stated = stated_task_status(raw);
    std::optional<std::string> unknown_status_url;
    if (!stated || !RH_KNOWN_STATUSES.contains(poll_status_upper(*stated)))
      unknown_status_url = extract_rh_result_url(results, raw);

    // Signs that the task is being worked on, which make the queue counts moot.
    const auto http_percent = extract_task_percent(raw);
    const auto seen = record.read();
    const bool realtime = seen && jobs::has_fresh_realtime_percent(*seen);
    const bool evidence = (realtime && seen->percent.value_or(0) > 0) || (http_percent && *http_percent > 0);

    const bool wants_queue = seen && RH_RUNNING_STATUSES.contains(status) && !evidence && !unknown_status_url;
    std::optional<RhQueueCounts> counts;
    if (wants_queue) counts = api_.rh_get_queue_status(account);

    if (wants_queue && !counts && early) {
      record.change([&](ProcessState& s) {
        s.queue_ahead = 0;
        auto u = poll_progress("checking_queue", "正在确认云端排队状态...", 0, "queue_unavailable");
        u.task_id = task_id;
        return std::optional(u);
      });
      continue;
    }

    const bool queue_confirms_waiting = counts && std::get<0>(*counts) == 0 && std::get<1>(*counts) > 0;
    if (!evidence && !unknown_status_url && (status == "QUEUED" || status == "PENDING" || queue_confirms_waiting)) {
      success_without_output = 0;
      // Plain variables, not a structured binding: the lambda below captures
      // them, which clang 14 (the fuzz build) does not allow for bindings.
      const RhQueueCounts shown_counts = counts.value_or(RhQueueCounts{0, 0, 0});
      const std::int64_t running = std::get<0>(shown_counts);
      const std::int64_t queued = std::get<1>(shown_counts);
      const std::int64_t total = std::get<2>(shown_counts);
      // The task's own place in the service's queue, when its answer gives
      // one, is told as it is; the account's counts are another queue and
      // are shown only with the place they give (the queued tasks before
      // this one), so the numbers of one text always agree.
      const auto stated_ahead = extract_rh_queue_ahead(raw);
      const std::int64_t ahead = stated_ahead.value_or(queued > 0 ? queued - 1 : 0);
      std::string message;
      if (ahead <= 0)
        message = "排队中，等待云端开始处理...";
      else if (stated_ahead)
        message = "排队中，前方还有" + std::to_string(ahead) + "位";
      else
        message = "排队中，前方约" + std::to_string(ahead) + "人（运行" + std::to_string(running) + " / 排队" +
                  std::to_string(queued) + "）";
      record.change([&](ProcessState& s) {
        s.queue_ahead = ahead;
        s.queue_running_count = running;
        s.queue_queued_count = queued;
        s.queue_total_tasks = total;
        auto u = poll_progress("queued", message, 0, "queue");
        u.task_id = task_id;
        return std::optional(u);
      });
      continue;
    }

    const bool success = RH_SUCCESS_STATUSES.contains(status) || unknown_status_url.has_value();
    const bool failed = RH_FAILED_STATUSES.contains(status);
    if (success) {
      cloud_elapsed = record.mark_cloud_finished();
    } else if (!failed) {
      // The realtime feed may have spoken while the status was asked for.
      record.change([&](ProcessState& s) -> std::optional<ProgressUpdate> {
        s.queue_ahead = 0;
        if (jobs::has_fresh_realtime_percent(s) || http_percent) return std::nullopt;
        return poll_progress("processing", early ? "模型加载中，请稍候..." : working + "...", -1, "indeterminate");
      });
    }

    if (http_percent) {
      const double shown = std::min(RH_HTTP_PERCENT_DISPLAY_CAP, *http_percent);
      record.change([&](ProcessState& s) -> std::optional<ProgressUpdate> {
        // A fresh realtime percentage keeps the page on one source.
        if (jobs::has_fresh_realtime_percent(s)) return std::nullopt;
        s.queue_ahead = 0;
        return poll_progress("processing", working + " " + percent_one_decimal(shown) + "%", shown, "http");
      });
    }

    // A failure is settled before any address is looked for: failure texts
    // and stack traces carry links, and none of them is a result.
    if (failed) {
      // A cancel asked for while the status was on its way: the service
      // reports the task it has just cancelled as failed, and that ending is
      // the user's cancel, not a failure.
      if (cancel_seen()) throw jobs::TaskCancelled();
      throw RunningHubError(api_.without_api_key(account, "任务失败: " + extract_rh_failure_message(raw, status)));
    }
    // So is a running task's answer: whatever address it shows is no result yet.
    if (!success) continue;

    std::optional<ordered_json> outputs;
    std::optional<ordered_json> legacy;
    auto url = extract_rh_result_url(results, raw);
    if (!url) {
      outputs = api_.rh_query_outputs(task_id, account);
      url = extract_rh_result_url(answer_data_part(*outputs), *outputs);
    }
    if (!url) {
      try {
        legacy = api_.rh_query_legacy(task_id, account);
        url = extract_rh_result_url(answer_data_part(*legacy), *legacy);
      } catch (const std::exception& e) {
        log(account, std::string("[RH] 旧版 query 结果查询失败: ") + e.what());
      }
    }

    if (!url) {
      ++success_without_output;
      record.change([&](ProcessState& s) {
        const double now = core::now_epoch();
        if (!s.cloud_finished_at) s.cloud_finished_at = now;
        if (!s.output_wait_started_at) s.output_wait_started_at = s.cloud_finished_at;
        s.output_wait_seconds = core::elapsed_whole_seconds(*s.output_wait_started_at, now);
        return std::optional(poll_progress("success_waiting_output", "云端已完成，正在生成结果文件...", 99,
                                           s.progress_source.value_or("http")));
      });
      if (success_without_output < RH_OUTPUT_WAIT_ATTEMPTS) continue;
      throw RunningHubError("任务成功但输出结果仍未就绪");
    }

    record.change([&](ProcessState& s) {
      const double now = core::now_epoch();
      if (s.output_wait_started_at) s.output_wait_seconds = core::elapsed_whole_seconds(*s.output_wait_started_at, now);
      s.download_started_at = now;
      return std::optional(
          poll_progress("downloading_result", "正在下载结果图...", 99, s.progress_source.value_or("http")));
    });
    // The extension is the placeholder until the bytes say which format came.
    const auto out_path = download_rh_result_with_retries(task_id, account, *url,
                                                          upload_dir_ / ("processed_" + core::random_hex(16) + ".png"));
    const std::string out_filename = out_path.filename().string();

    RhTaskResult done{out_filename, out_path, {}};
    record.change([&](ProcessState& s) -> std::optional<ProgressUpdate> {
      const double now = core::now_epoch();
      s.download_finished_at = now;
      if (s.download_started_at) s.download_elapsed_seconds = core::elapsed_whole_seconds(*s.download_started_at, now);
      if (s.started_at) s.total_elapsed_seconds = core::elapsed_whole_seconds(*s.started_at, now);
      done.metrics.output_wait_seconds = s.output_wait_seconds;
      done.metrics.download_elapsed_seconds = s.download_elapsed_seconds;
      done.metrics.total_elapsed_seconds = s.total_elapsed_seconds;
      return std::nullopt;
    });
    log(account, "[RH] 结果已下载: " + out_filename);
    done.metrics.consume_coins =
        extract_consume_coins({&raw, outputs ? &*outputs : nullptr, legacy ? &*legacy : nullptr});
    done.metrics.cloud_elapsed_seconds = cloud_elapsed;
    return done;
  }
}

std::filesystem::path RhTaskFollower::rh_download_result(const std::string& result_url,
                                                         const std::filesystem::path& save_path) {
  const auto temporary =
      save_path.parent_path() / ("." + save_path.filename().string() + "." + core::random_hex(4) + ".part");
  // Whatever ends the download, no ".part" file is left behind.
  struct RemovePart {
    const std::filesystem::path& path;
    ~RemovePart() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } remove_part{temporary};
  const auto too_large = [&] {
    return RhResultTooLarge("结果文件过大（超过 " + std::to_string(max_result_bytes_ >> 20) + " MB），已停止下载");
  };

  net::HttpRequest rq;
  rq.url = result_url;
  rq.header("User-Agent", std::string(RH_DOWNLOAD_USER_AGENT)).header("Accept", std::string(RH_DOWNLOAD_ACCEPT));
  rq.connect_timeout = timings_.rh_download_timeout;
  rq.read_timeout = timings_.rh_download_timeout;
  rq.follow_redirects = true;
  std::optional<core::NewFileWriter> out;
  std::uint64_t received = 0;
  // The body goes to the file piece by piece: a result of hundreds of
  // megabytes, or a service that sends without end, never sits in memory.
  rq.body_sink = [&](const net::HttpResponse& head, std::string_view piece) {
    if (received == 0) {
      const auto declared = head.headers.find("content-length");
      if (declared != head.headers.end()) {
        const auto& text = declared->second;
        std::uint64_t length = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && length > max_result_bytes_))
          throw too_large();
      }
    }
    received += piece.size();
    if (received > max_result_bytes_) throw too_large();
    // An error page is only counted: it is reported by its status.
    if (head.status >= 400) return;
    if (!out) out.emplace(temporary, 0644);
    out->write(piece);
  };

  net::HttpResponse res;
  try {
    res = http_.perform(rq);
    if (res.status < 400) {
      // An empty body still leaves a file, which then fails as no image.
      if (!out) out.emplace(temporary, 0644);
      out->close();
    }
  } catch (const net::HttpError& e) {
    // The transport's text names no address.
    throw RunningHubError(e.what(),
                          e.timed_out() ? core::ErrorKind::UpstreamTimeout : core::ErrorKind::UpstreamFailure);
  } catch (const std::system_error& e) {
    // The code's text only: the page must not see our folders.
    throw core::AppError(core::ErrorKind::Internal, "结果图保存失败: " + e.code().message());
  }
  if (res.status >= 400) throw RunningHubError("HTTP " + std::to_string(res.status));

  // An error page, a cut-off transfer or a placeholder must not become the
  // user's result: every pixel is decoded once before the file is kept. The
  // service sends PNG or JPEG as it likes; the file is named after what came.
  auto stored_path = save_path;
  try {
    imaging::OpenOptions options;
    options.max_pixels = RH_RESULT_MAX_PIXELS;
    options.sequential = true;
    const auto image = imaging::open_image_file(temporary, options);
    imaging::verify_image(image);
    if (const auto extension = result_extension_of(imaging::source_format(image)); !extension.empty())
      stored_path.replace_extension(extension);
  } catch (const imaging::ImageTooLargeError& e) {
    throw RunningHubError(e.what());
  } catch (const imaging::ImageDecodeError&) {
    throw RunningHubError("结果文件不是有效图片");
  }

  try {
    // Flushed before the rename: a reader of save_path never sees half a file.
    core::move_file_into_place(temporary, stored_path);
  } catch (const std::system_error& e) {
    throw core::AppError(core::ErrorKind::Internal, "结果图保存失败: " + e.code().message());
  }
  return stored_path;
}

std::filesystem::path RhTaskFollower::download_rh_result_with_retries(const std::string& task_id,
                                                                      const std::string& account,
                                                                      const std::string& result_url,
                                                                      const std::filesystem::path& out_path,
                                                                      int max_attempts) {
  const int attempts = std::max(1, max_attempts);
  std::string current = result_url;
  std::set<std::string> switched_to;
  std::string last_error;
  for (int attempt = 1;; ++attempt) {
    bool final_failure = false;
    try {
      return rh_download_result(current, out_path);
    } catch (const RhResultTooLarge& e) {
      // Another address of the same result is as large: gigabytes are not
      // fetched again.
      last_error = e.what();
      final_failure = true;
    } catch (const std::exception& e) {
      last_error = api_.without_api_key(account, e.what());
    }
    // Nothing would use a fresh address after the last attempt.
    if (attempt >= attempts || final_failure) break;
    log(account, "[RH] 结果下载失败，尝试刷新输出地址 (" + std::to_string(attempt) + "/" + std::to_string(attempts) +
                     "): " + last_error);
    try {
      // Result addresses are signed for a limited time: a refused one is
      // often fine again once the service hands out a fresh signature.
      const auto outputs = api_.rh_query_outputs(task_id, account);
      if (auto fresh = extract_rh_result_url(answer_data_part(outputs), outputs);
          fresh && !switched_to.contains(*fresh))
        current = *fresh;
    } catch (const std::exception& e) {
      log(account, std::string("[RH] 刷新输出地址失败: ") + e.what());
    }
    switched_to.insert(current);
    std::this_thread::sleep_for(std::min(timings_.rh_download_retry_max, timings_.rh_download_retry_step * attempt));
  }
  // The task ran and was paid for: the user is told where its result is.
  throw RunningHubError("结果图下载失败: " + last_error + rh_task_whereabouts(task_id));
}

ordered_json RhTaskFollower::retry_submit_rh_task(const std::string& file_name, const std::string& workflow_id,
                                                  const std::string& account, const std::string& workflow_key,
                                                  const nlohmann::json& workflow_params,
                                                  std::string_view instance_type) {
  // One rule with the transport's: a submission that may have reached the
  // service is never sent again (it may have started a paid task), and the
  // user is told to look for it. Only a full queue (the service's own "come
  // back later") and a request that surely never left are tried again.
  for (int i = 0;; ++i) {
    std::string what;
    bool never_sent = false;
    bool may_have_started = false;
    core::ErrorKind kind = core::ErrorKind::UpstreamFailure;
    std::exception_ptr error;
    try {
      return api_.rh_submit_task(file_name, workflow_id, account, workflow_key, workflow_params, instance_type);
    } catch (const RunningHubTransportError& e) {
      what = api_.without_api_key(account, e.what());
      never_sent = !e.request_sent();
      may_have_started = e.request_sent();
      kind = e.kind();
      error = std::current_exception();
    } catch (const RunningHubRefusal& e) {
      what = api_.without_api_key(account, e.what());
      error = std::current_exception();
    } catch (const RunningHubError& e) {
      // An answer came that we cannot read as a task or a refusal.
      what = api_.without_api_key(account, e.what());
      may_have_started = true;
      kind = e.kind();
      error = std::current_exception();
    }
    // Anything else was raised before a byte was sent, and passes as it is.

    if (what.find("TASK_QUEUE_MAXED") != std::string::npos) {
      if (i + 1 >= RH_SUBMIT_ATTEMPTS) std::rethrow_exception(error);
      const auto wait = std::min(timings_.rh_queue_full_wait_max,
                                 timings_.rh_queue_full_wait_base + timings_.rh_queue_full_wait_step * i);
      log(account, "[重试] 任务队列已满，" + wait_seconds_text(wait) + "秒后重试: " + what);
      std::this_thread::sleep_for(wait);
      continue;
    }
    if (never_sent && i == 0) {
      log(account, "[重试] 提交任务失败，" + wait_seconds_text(timings_.rh_submit_retry_pause) + "秒后重试: " + what);
      std::this_thread::sleep_for(timings_.rh_submit_retry_pause);
      continue;
    }
    if (may_have_started) {
      log(account, "[RH] 提交结果不明，不再重发: " + what);
      throw RunningHubError(what + std::string(RH_SUBMISSION_MAY_HAVE_STARTED), kind);
    }
    std::rethrow_exception(error);
  }
}

}  // namespace lumidrel::cloud
