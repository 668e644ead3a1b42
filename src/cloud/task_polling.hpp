#pragma once
// Following a submitted RunningHub task to its end: polling its status every
// few seconds, keeping the account's process state record current for the
// page (from the HTTP percentage and the queue counts; the realtime feed writes
// the same record from its own thread), and downloading the result once the
// service reports success. Also the submission retry that waits out a full
// service queue.
//
// The record is written only through the jobs functions (progress updates
// under the lock of process_states, with the batch mirror) and through
// single-field writes under the same lock. None of them creates a missing
// record, brings a final one back or touches a record that names another
// task, so a late write of an earlier task never lands in a newer one.
//
// Failures are RunningHubError (the task failed, its result never came or
// could not be downloaded; errors of the status query pass through as the
// client raised them); a cancel request is jobs::TaskCancelled. No message and
// no console line carries the account's API key.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/runninghub_client.hpp"
#include "config/config.hpp"
#include "jobs/records.hpp"
#include "net/http_client.hpp"

namespace lumidrel::cloud {

// Polling cycles in which an unavailable queue count shows the checking stage
// and a missing percentage the model-loading message.
inline constexpr int RH_EARLY_POLL_CYCLES = 3;
// Cycles allowed between success and a usable result address (about ten
// minutes at the usual interval).
inline constexpr int RH_OUTPUT_WAIT_ATTEMPTS = 120;
// The HTTP percentage reaches 100 before the result is here; the page sees
// at most this until the download is done.
inline constexpr double RH_HTTP_PERCENT_DISPLAY_CAP = 99;
inline constexpr int RH_DOWNLOAD_ATTEMPTS = 5;
inline constexpr int RH_SUBMIT_ATTEMPTS = 5;
// Largest result accepted, in pixels: a 4× enlargement of the largest upload.
// A downloaded result is decoded in full before it is kept, and this bounds
// that work for an answer that declares an absurd size.
inline constexpr std::int64_t RH_RESULT_MAX_PIXELS = 16 * config::MAX_UPLOAD_IMAGE_PIXELS;
// Largest result download accepted, in bytes: a result of the largest size
// above stored with no compression at all, four 8-bit channels a pixel. Every
// real PNG, JPEG or WEBP result is far smaller; a body past this (a broken
// service or CDN sending without end) is cut off before it fills the disk.
inline constexpr std::uint64_t RH_RESULT_MAX_BYTES = 4 * static_cast<std::uint64_t>(RH_RESULT_MAX_PIXELS);

inline constexpr std::string_view RH_DOWNLOAD_USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Vexmora/1.0";
inline constexpr std::string_view RH_DOWNLOAD_ACCEPT = "image/avif,image/webp,image/png,image/jpeg,image/*,*/*;q=0.8";

// A task's own cancel flag, asked beside the account's record.
using CancelCheck = std::function<bool()>;

// What a finished task left: the stored result name ("processed_" + 32
// lowercase hexadecimal digits + the extension of the format the service
// delivered: ".png", ".jpg", ".webp", ...), its path in the upload folder and
// what the task measured.
struct RhTaskResult {
  std::string result_filename;
  std::filesystem::path result_path;
  jobs::PipelineMetrics metrics;
};

// One per program, shared by every thread that runs a cloud task.
class RhTaskFollower {
 public:
  // max_result_bytes: the download cap (tests pass a small one).
  RhTaskFollower(RunningHubApi& api, jobs::ProcessStates& process_states, jobs::BatchItems& process_results,
                 std::filesystem::path upload_dir, std::string rh_base, config::Timings timings,
                 std::uint64_t max_result_bytes = RH_RESULT_MAX_BYTES);
  RhTaskFollower(const RhTaskFollower&) = delete;
  RhTaskFollower& operator=(const RhTaskFollower&) = delete;

  // Polls the task every rh_poll_interval until it succeeds and its result is
  // downloaded, it fails ("任务失败: " + the service's reason), a query fails,
  // the account's record or also_cancelled asks for a cancel
  // (jobs::TaskCancelled), or RH_OUTPUT_WAIT_ATTEMPTS successful cycles pass
  // without a result address ("任务成功但输出结果仍未就绪"), or
  // rh_task_time_limit passes ("任务等待超过 ... 仍未结束，已停止等待" with the
  // task's id; the task is left to the service).
  //
  // also_cancelled is the task's own cancel flag where it has one beside the
  // account's record (a batch item's): the account's record is shared by the
  // account's tasks, and another task may have taken it over.
  //
  // An address is looked for in a success answer, and in an answer that
  // states no status word we know (it has finished, in words we have not
  // met); one in a failure text or a running task's answer (error texts and
  // stack traces often carry links) is never downloaded.
  //
  // tool: the task's tool key; the progress texts name the tool in its own
  // words ("老照片修复处理中 15.0%"), or "云端处理中" without one.
  RhTaskResult poll_rh_task(const std::string& task_id, const std::string& account,
                            const CancelCheck& also_cancelled = {}, std::string_view tool = {});

  // The first result address in `results`, then in `raw`, with relative
  // paths resolved against this program's RunningHub base.
  std::optional<std::string> extract_rh_result_url(const ordered_json& results, const ordered_json& raw) const;

  // One GET of the address (the download's User-Agent and Accept, no
  // authorization, redirects followed to http and https addresses only, at
  // most ten, rh_download_timeout to connect and of silence). An HTTP status
  // of 400 or more fails, and so does a body that does not decode as an
  // image. The bytes stream as received into a temporary ".part" file in
  // save_path's folder (never whole in memory), which is renamed only when
  // good, so nothing half-written ever shows under its name: save_path with
  // its extension replaced by the one of the format that came (".jpg" for a
  // JPEG, ...), answered. A body longer than the download cap (declared or
  // counted) ends the transfer at once and fails with "结果文件过大...".
  std::filesystem::path rh_download_result(const std::string& result_url, const std::filesystem::path& save_path);

  // Downloads with up to max_attempts tries. After a failure the outputs are
  // queried again and a fresh address (one not switched to before) replaces
  // the current one; then a pause of rh_download_retry_step × attempt (at most
  // rh_download_retry_max). Answers where the result was stored (as
  // rh_download_result names it); after the last
  // failure, "结果图下载失败: " + its reason + where the task can be looked up
  // (its id). A result over the download cap is not tried again.
  std::filesystem::path download_rh_result_with_retries(const std::string& task_id, const std::string& account,
                                                        const std::string& result_url,
                                                        const std::filesystem::path& out_path,
                                                        int max_attempts = RH_DOWNLOAD_ATTEMPTS);

  // rh_submit_task with up to RH_SUBMIT_ATTEMPTS tries, under the same rule
  // as the transport's: a submission that may have reached the service is
  // never sent again. A full queue ("TASK_QUEUE_MAXED" in the message: the
  // service took nothing) waits rh_queue_full_wait_base plus a step per
  // earlier attempt (at most the max) and tries again; a first attempt that
  // surely never left (connection refused, name not found, TLS handshake
  // failed) is tried once more after rh_submit_retry_pause. A failure after
  // the request may have arrived (no or an unreadable answer, an error
  // status) fails with its text and RH_SUBMISSION_MAY_HAVE_STARTED; the
  // service's refusals and everything else pass through as they came.
  ordered_json retry_submit_rh_task(const std::string& file_name, const std::string& workflow_id,
                                    const std::string& account, const std::string& workflow_key,
                                    const nlohmann::json& workflow_params, std::string_view instance_type = "default");

  const std::filesystem::path& upload_dir() const { return upload_dir_; }

 private:
  void log(const std::string& account, const std::string& line) const;

  RunningHubApi& api_;
  jobs::ProcessStates& states_;
  jobs::BatchItems& results_;
  std::filesystem::path upload_dir_;
  std::string rh_base_;
  config::Timings timings_;
  std::uint64_t max_result_bytes_;
  net::HttpClient http_;
};

}  // namespace lumidrel::cloud
