#pragma once
// Running a cloud tool on one stored image from start to end: upload it to
// RunningHub, submit the tool's workflow or AI app, start the realtime feed
// when the service offers one, follow the task to its result and download it.
// A single task runs this on the request thread that asked for it; batch
// items run it on the batch worker.
//
// The account's process state record is written only while it is there and
// running; the pipeline never creates one (its callers do). Failures pass
// through as they came (RunningHubError and friends); a cancel request is
// jobs::TaskCancelled. No message or console line carries an API key.
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cloud/runninghub_client.hpp"
#include "cloud/task_polling.hpp"
#include "jobs/progress_handle.hpp"
#include "jobs/records.hpp"
#include "storage/pending_cloud_tasks.hpp"

namespace lumidrel::cloud {

// Shown beside the progress when a task came without a realtime feed.
inline constexpr std::string_view RH_NO_REALTIME_NOTICE = "RunningHub 未返回实时进度地址，已使用普通进度";

// Starts the realtime progress feed of a task for its account (and keeps its
// handle in the account's slot of the progress handles).
using RealtimeStarter =
    std::function<void(const std::string& account, const std::string& task_id, const std::string& ws_url)>;

// The RunningHub workflow (or AI app) id of a cloud tool; an AppError for a
// tool that has none (the local tool, AI image generation, anything else).
std::string workflow_id_for_tool(std::string_view tool);

// What a submitted task's row among the pending cloud tasks records, so that a
// later start can finish it as this run would have.
struct PendingTaskNote {
  std::string original_name;
  int scale = 0;
  // Asked when a cancel ends the task: true when the cancel is this program
  // stopping, not the user's, and the task goes on at the service (its row
  // stays for the next start).
  CancelCheck stopping;
};

class CloudPipeline {
 public:
  CloudPipeline(RunningHubApi& api, RhTaskFollower& follower, jobs::ProcessStates& process_states,
                jobs::BatchItems& process_results, jobs::ProgressHandles& progress_handles,
                RealtimeStarter start_realtime);
  CloudPipeline(const CloudPipeline&) = delete;
  CloudPipeline& operator=(const CloudPipeline&) = delete;

  // Uploads the file, submits it (waiting out a full service queue), and
  // follows the task to its downloaded result.
  //
  // Right after the submission answers, a cancel asked for meanwhile (in the
  // account's record, or by also_cancelled) cancels the task at the service
  // and ends in jobs::TaskCancelled; a failing remote cancel ends it with that
  // failure instead. The realtime listener of the task is stopped however
  // this ends.
  //
  // With a ledger set, the task is kept among the pending cloud tasks from
  // its submission until this ends (kept past a cancel that note.stopping
  // says is the program's own stop).
  RhTaskResult runninghub_upscale(const std::filesystem::path& filepath, const std::string& workflow_id,
                                  const std::string& account, const std::string& workflow_key,
                                  const nlohmann::json& workflow_params, std::string_view instance_type = "default",
                                  const CancelCheck& also_cancelled = {}, const PendingTaskNote& note = {});

  // Where submitted tasks are kept until they end (none: not kept).
  void set_pending_tasks(const storage::PendingCloudTasks* ledger) { pending_ = ledger; }

  // The text with the account's API key blotted out, for errors that leave
  // the pipeline towards the page, the console or a diagnostic.
  std::string without_api_key(const std::string& account, std::string text) const {
    return api_.without_api_key(account, std::move(text));
  }
  RunningHubApi& api() { return api_; }

 private:
  // From a submitted task's first record update to its downloaded result.
  RhTaskResult follow_submitted(const ordered_json& task, const std::string& task_id, const std::string& account,
                                const std::string& workflow_key, const CancelCheck& also_cancelled);

  RunningHubApi& api_;
  RhTaskFollower& follower_;
  jobs::ProcessStates& states_;
  jobs::BatchItems& results_;
  jobs::ProgressHandles& handles_;
  RealtimeStarter start_realtime_;
  const storage::PendingCloudTasks* pending_ = nullptr;
};

}  // namespace lumidrel::cloud
