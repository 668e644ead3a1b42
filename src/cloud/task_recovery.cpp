/*
 * Resumes the RunningHub tasks a previous run left unfinished. start reads them from the ledger,
 * marks each as recovering and runs recover on a thread of its own. recover polls the task through
 * the private follower until it ends, then records the result or the failure. The stopping_ flag,
 * raised by request_stop or the destructor, is the cancel check every poll reads.
 */
#include "cloud/task_recovery.hpp"

#include <exception>

#include "cloud/task_polling.hpp"
#include "core/console.hpp"
#include "jobs/records.hpp"

namespace lumidrel::cloud {

CloudTaskRecovery::CloudTaskRecovery(RunningHubApi& api, storage::PendingCloudTasks ledger,
                                     storage::ProcessHistory history, std::filesystem::path upload_dir,
                                     std::string rh_base, config::Timings timings)
    : api_(api),
      ledger_(std::move(ledger)),
      history_(std::move(history)),
      follower_(
          std::make_unique<RhTaskFollower>(api, states_, items_, std::move(upload_dir), std::move(rh_base), timings)) {}

// Raised in the body, before any member is destroyed, so each follower sees the stop while
// threads_ (the last member, destroyed first) joins them.
CloudTaskRecovery::~CloudTaskRecovery() { stopping_ = true; }

std::size_t CloudTaskRecovery::start() {
  std::vector<storage::PendingCloudTask> tasks;
  try {
    tasks = ledger_.unfinished();
  } catch (const std::exception& e) {
    core::console_line(std::string("[RH] 读取未完成任务失败: ") + e.what());
    return 0;
  }
  std::size_t started = 0;
  for (const auto& task : tasks) {
    try {
      ledger_.set_outcome(task.task_id, storage::PENDING_RECOVERING);
      // The task is captured by copy, so each thread keeps its own row after the loop's vector is
      // gone.
      threads_.start([this, task] { recover(task); });
      ++started;
    } catch (const std::exception& e) {
      core::console_line(std::string("[RH] 无法继续跟踪任务 ") + task.task_id + ": " + e.what());
    }
  }
  return started;
}

void CloudTaskRecovery::recover(const storage::PendingCloudTask& task) {
  core::console_line("[RH] 继续跟踪上次未完成的任务: " + task.task_id);
  try {
    const auto result = follower_->poll_rh_task(
        task.task_id, task.account, [this] { return stopping_.load(); }, task.tool);
    // A failed history write is only logged, so the task is still marked done below.
    try {
      history_.add({task.account, task.original_name, result.result_filename, task.tool, task.scale});
    } catch (const std::exception& e) {
      core::console_line(std::string("[History] write failed: ") + e.what());
    }
    ledger_.set_outcome(task.task_id, storage::PENDING_DONE, result.result_filename);
    core::console_line("[RH] 已取回上次未完成任务的结果: " + task.task_id + " -> " + result.result_filename);
  } catch (const jobs::TaskCancelled&) {
    // This program is stopping: the task stays kept for the next start.
  } catch (const std::exception& e) {
    // The API key is removed from the error text before it is shown or stored in the ledger.
    const std::string text = api_.without_api_key(task.account, e.what());
    core::console_line("[RH] 上次未完成的任务未能取回: " + task.task_id + ": " + text);
    try {
      ledger_.set_outcome(task.task_id, storage::PENDING_FAILED, {}, text);
    } catch (const std::exception& db) {
      core::console_line(std::string("[RH] 记录任务结果失败: ") + db.what());
    }
  }
}

}  // namespace lumidrel::cloud
