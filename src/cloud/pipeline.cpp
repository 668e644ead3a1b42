#include "cloud/pipeline.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "config/config.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/numbers.hpp"
#include "jobs/process_state.hpp"

namespace lumidrel::cloud {

namespace {

// Stops the account's listener when it is this task's: a newer task of the
// account may run its own by now.
void stop_listener_of_task(jobs::ProgressHandles& handles, const std::string& account, const std::string& task_id) {
  auto handle = handles.with_lock([&]() -> std::shared_ptr<jobs::RealtimeProgressHandle> {
    auto current = handles.get(account);
    if (!current || current->task_id() != task_id) return nullptr;
    return handles.pop(account);
  });
  if (handle) handle->stop();
}

class ListenerStopper {
 public:
  ListenerStopper(jobs::ProgressHandles& handles, const std::string& account, const std::string& task_id)
      : handles_(handles), account_(account), task_id_(task_id) {}
  ~ListenerStopper() { stop_listener_of_task(handles_, account_, task_id_); }
  ListenerStopper(const ListenerStopper&) = delete;
  ListenerStopper& operator=(const ListenerStopper&) = delete;

 private:
  jobs::ProgressHandles& handles_;
  const std::string& account_;
  const std::string& task_id_;
};

// The task's row among the pending cloud tasks, from the submission until the
// task ends. The row is only a safety net: a database that cannot be written
// is reported and never fails the task.
class PendingRow {
 public:
  PendingRow(const storage::PendingCloudTasks* ledger, storage::PendingCloudTask task) : ledger_(ledger) {
    if (!ledger_) return;
    task_id_ = task.task_id;
    try {
      ledger_->add(task);
    } catch (const std::exception& e) {
      core::console_line(std::string("[RH] 记录未完成任务失败: ") + e.what());
    }
  }
  ~PendingRow() {
    if (!ledger_ || keep_) return;
    try {
      ledger_->remove(task_id_);
    } catch (const std::exception& e) {
      core::console_line(std::string("[RH] 移除未完成任务记录失败: ") + e.what());
    }
  }
  PendingRow(const PendingRow&) = delete;
  PendingRow& operator=(const PendingRow&) = delete;
  void keep() { keep_ = true; }

 private:
  const storage::PendingCloudTasks* ledger_;
  std::string task_id_;
  bool keep_ = false;
};

}  // namespace

std::string workflow_id_for_tool(std::string_view tool) {
  auto it = config::RH_WORKFLOW_MAP.find(tool);
  if (it == config::RH_WORKFLOW_MAP.end())
    throw core::AppError(core::ErrorKind::Internal, "工具 " + std::string(tool) + " 没有可用的云端工作流");
  return it->second;
}

CloudPipeline::CloudPipeline(RunningHubApi& api, RhTaskFollower& follower, jobs::ProcessStates& process_states,
                             jobs::BatchItems& process_results, jobs::ProgressHandles& progress_handles,
                             RealtimeStarter start_realtime)
    : api_(api),
      follower_(follower),
      states_(process_states),
      results_(process_results),
      handles_(progress_handles),
      start_realtime_(std::move(start_realtime)) {}

RhTaskResult CloudPipeline::runninghub_upscale(const std::filesystem::path& filepath, const std::string& workflow_id,
                                               const std::string& account, const std::string& workflow_key,
                                               const nlohmann::json& workflow_params, std::string_view instance_type,
                                               const CancelCheck& also_cancelled, const PendingTaskNote& note) {
  const std::string file_name = api_.rh_upload_image(filepath, account);
  core::console_line(without_api_key(account, "[RH] 上传成功: " + file_name));

  states_.modify(account, [](jobs::ProcessState& s) {
    // A cancel asked for during the upload keeps showing until it is acted on.
    if (jobs::is_final_stage(s.stage) || s.cancel_requested.value_or(false)) return;
    s.stage = "submitting";
    s.message = "高清处理中，请稍候...";
  });

  const auto task =
      follower_.retry_submit_rh_task(file_name, workflow_id, account, workflow_key, workflow_params, instance_type);
  const std::string task_id = task.at("taskId").get<std::string>();
  core::console_line(without_api_key(account, "[RH] 任务已提交: " + task_id + " (workflow=" + workflow_id + ")"));
  ListenerStopper stopper(handles_, account, task_id);
  PendingRow pending(pending_, {task_id, account, workflow_key, note.original_name, note.scale, {}, {}, {}});
  try {
    return follow_submitted(task, task_id, account, workflow_key, also_cancelled);
  } catch (const jobs::TaskCancelled&) {
    // The program is stopping: the service goes on with the task, and the
    // next start collects it.
    if (note.stopping && note.stopping()) pending.keep();
    throw;
  }
}

RhTaskResult CloudPipeline::follow_submitted(const ordered_json& task, const std::string& task_id,
                                             const std::string& account, const std::string& workflow_key,
                                             const CancelCheck& also_cancelled) {
  bool has_record = false;
  bool cancel = false;
  const double now = core::now_epoch();
  states_.modify(account, [&](jobs::ProcessState& s) {
    if (jobs::is_final_stage(s.stage)) return;
    has_record = true;
    s.cloud_started_at = now;
    s.cloud_finished_at.reset();
    s.cloud_elapsed_seconds.reset();
    cancel = s.cancel_requested.value_or(false);
  });
  // The submission could not be called off while it was on its way; the
  // service got the task, so it is cancelled there now.
  if (cancel || (also_cancelled && also_cancelled())) {
    api_.rh_cancel_task(task_id, account);
    throw jobs::TaskCancelled();
  }

  std::optional<std::string> ws_url;
  if (has_record) {
    ws_url = extract_net_wss_url(task);
    states_.with_lock([&] {
      auto record = states_.get(account);
      if (!record || jobs::is_final_stage(record->stage)) return;
      jobs::ProgressUpdate u;
      u.task_id = task_id;
      u.replace_task = true;
      if (ws_url) {
        record->net_wss_url = *ws_url;
        u.stage = "processing";
        u.message = "云端已开始处理，正在获取实时进度...";
        u.percent = -1;
        u.source = "indeterminate";
      } else {
        u.stage = "queued";
        // Nothing is known of the queue yet: the first poll tells.
        u.message = "排队中，等待云端开始处理...";
        u.percent = 0;
        u.source = "queue";
        record->progress_notice = std::string(RH_NO_REALTIME_NOTICE);
      }
      record->queue_ahead = 0;
      jobs::set_process_progress(states_, results_, account, u);
    });
  }
  if (ws_url && start_realtime_) start_realtime_(account, task_id, *ws_url);

  return follower_.poll_rh_task(task_id, account, also_cancelled, workflow_key);
}

}  // namespace lumidrel::cloud
