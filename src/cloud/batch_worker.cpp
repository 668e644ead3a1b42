#include "cloud/batch_worker.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "core/console.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "jobs/batch.hpp"
#include "jobs/process_state.hpp"

namespace lumidrel::cloud {

namespace {

constexpr std::string_view LOCAL_TOOL = "cartoon_upscale";
constexpr int LOCAL_DEFAULT_SCALE = 4;
constexpr int HISTORY_FALLBACK_SCALE = 2;
// What a cloud item says while a single task of its account runs.
constexpr std::string_view WAITING_FOR_ACCOUNT = "等待本账号正在进行的云端任务完成...";

// The factor a history row records: the item's own, else the tool's from the
// tool table (whose 0 means "none"), else 2.
int batch_history_scale(const jobs::BatchQueueItem& item) {
  if (item.scale && *item.scale >= 1) return static_cast<int>(*item.scale);
  if (const auto* tool = config::find_tool(item.tool); tool && tool->scale > 0) return tool->scale;
  return HISTORY_FALLBACK_SCALE;
}

}  // namespace

BatchWorker::BatchWorker(BatchWorkerDeps deps) : deps_(std::move(deps)), store_(deps_.upload_dir) {}

BatchWorker::~BatchWorker() {
  request_stop();
  if (thread_.joinable()) thread_.join();
}

void BatchWorker::start() {
  if (thread_.joinable() || stopping()) return;
  thread_ = std::thread([this] {
    batch_processor();
    {
      std::lock_guard lk(finished_mu_);
      finished_ = true;
    }
    finished_cv_.notify_all();
  });
}

void BatchWorker::request_stop() {
  stopping_ = true;
  deps_.queue.wake_takers();
  // The local upscaler watches only its item's cancel flag.
  std::lock_guard lk(current_mu_);
  if (current_local_item_)
    deps_.process_results.modify(*current_local_item_, [](jobs::BatchItem& item) { item.cancel_requested = true; });
}

bool BatchWorker::wait_stopped(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return true;
  std::unique_lock lk(finished_mu_);
  if (!finished_cv_.wait_for(lk, timeout, [&] { return finished_; })) return false;
  lk.unlock();
  thread_.join();
  return true;
}

void BatchWorker::batch_processor() {
  // Items held back because their account is busy with a single cloud task
  // (or has an earlier item held back), oldest first.
  std::deque<jobs::BatchQueueItem> held;
  while (!stopping()) {
    if (run_next_held(held)) continue;
    // While items are held, their accounts are looked at again soon.
    const auto wait = held.empty() ? deps_.timings.batch_queue_wait
                                   : std::max<std::chrono::milliseconds>(std::chrono::milliseconds(1),
                                                                         deps_.timings.batch_queue_wait / 4);
    auto item = deps_.queue.take(wait);
    if (!item || stopping()) continue;
    const bool behind_held = std::any_of(held.begin(), held.end(),
                                         [&](const jobs::BatchQueueItem& h) { return h.account == item->account; });
    if (behind_held) {
      // Each account's items keep their order.
      held.push_back(std::move(*item));
      continue;
    }
    start_or_hold(std::move(*item), held);
  }
}

bool BatchWorker::run_next_held(std::deque<jobs::BatchQueueItem>& held) {
  std::set<std::string> still_busy;
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (still_busy.contains(it->account)) continue;
    jobs::BatchQueueItem item = *it;
    const auto outcome = try_claim(item);
    if (outcome.busy) {
      still_busy.insert(item.account);
      continue;
    }
    held.erase(it);
    run_claimed(item, outcome);
    return true;
  }
  return false;
}

void BatchWorker::start_or_hold(jobs::BatchQueueItem item, std::deque<jobs::BatchQueueItem>& held) {
  const auto outcome = try_claim(item);
  if (!outcome.busy) return run_claimed(item, outcome);
  deps_.process_results.modify(item.filename, [](jobs::BatchItem& r) { r.message = std::string(WAITING_FOR_ACCOUNT); });
  held.push_back(std::move(item));
}

void BatchWorker::run_claimed(const jobs::BatchQueueItem& item, const Claim& outcome) {
  if (outcome.skip) return;
  try {
    run_item(item, outcome.record);
  } catch (const std::exception& e) {
    // run_item settles every failure of the item itself; what is left is
    // ours (the record could not even be written), and the queue goes on.
    core::console_line("[处理] 批量任务异常: " + deps_.pipeline.without_api_key(item.account, e.what()));
  }
}

BatchWorker::Claim BatchWorker::try_claim(const jobs::BatchQueueItem& item) {
  // A cancel while waiting ends the item as a queued one: not started.
  if (auto r = deps_.process_results.copy_of(item.filename);
      r && (jobs::is_final_batch_status(r->status) || r->cancel_requested.value_or(false)))
    return {.skip = true, .busy = false, .record = nullptr};
  // A local item needs no record of the account.
  if (item.tool == LOCAL_TOOL) return {};
  jobs::ProcessState record;
  record.stage = "submitting";
  record.message = "正在提交云端任务...";
  record.percent = 0;
  record.started_at = core::now_epoch();
  record.batch_filename = item.filename;
  record.batch_id = item.batch_id;
  record.cancel_requested = false;
  if (auto owned = jobs::begin_single_process_state(deps_.process_states, item.account, std::move(record)))
    return {.skip = false, .busy = false, .record = std::move(owned)};
  return {.skip = false, .busy = true, .record = nullptr};
}

void BatchWorker::run_item(const jobs::BatchQueueItem& item, const jobs::ProcessStates::Ref& claimed) {
  const bool local = item.tool == LOCAL_TOOL;
  // A cancelled item is skipped without a trace.
  if (!jobs::begin_batch_item(deps_.process_results, item.filename, item.account)) {
    if (claimed) jobs::remove_batch_process_state(deps_.process_states, item.account, item.filename);
    return;
  }
  if (local) {
    std::lock_guard lk(current_mu_);
    current_local_item_ = item.filename;
    // A stop that came just before this item is seen by it, too.
    if (stopping()) deps_.process_results.modify(item.filename, [](jobs::BatchItem& r) { r.cancel_requested = true; });
  }
  struct ForgetCurrent {
    BatchWorker& w;
    ~ForgetCurrent() {
      std::lock_guard lk(w.current_mu_);
      w.current_local_item_.reset();
    }
  } forget_current{*this};

  try {
    const auto source = store_.existing_path(item.filename);
    std::string result_name;
    jobs::PipelineMetrics metrics;
    if (local) {
      if (!deps_.local_upscale) throw core::AppError(core::ErrorKind::Internal, "本地放大不可用");
      result_name = "processed_" + core::random_hex(16) + ".png";
      const int scale = item.scale ? static_cast<int>(*item.scale) : LOCAL_DEFAULT_SCALE;
      deps_.local_upscale(source, deps_.upload_dir / result_name, scale, item.filename, item.account);
    } else {
      const std::string workflow_id = workflow_id_for_tool(item.tool);
      // The item's own flag as well as the account's record: another task of
      // the account may take the record over while this one runs.
      const CancelCheck cancelled = [this, &item] {
        return stopping() || jobs::batch_cancel_requested(deps_.process_results, item.filename);
      };
      // A stop of the program leaves the task running at the service: its
      // row stays for the next start.
      const PendingTaskNote note{item.original_name.empty() ? item.filename : item.original_name,
                                 batch_history_scale(item), [this] { return stopping(); }};
      auto done = deps_.pipeline.runninghub_upscale(source, workflow_id, item.account, item.tool,
                                                    item.workflow_params.value_or(nlohmann::json::object()),
                                                    item.instance_type.value_or("default"), cancelled, note);
      result_name = std::move(done.result_filename);
      metrics = done.metrics;
    }
    jobs::finish_batch_item_done(deps_.process_results, item.filename, result_name, metrics);
    try {
      deps_.history.add({item.account, item.original_name.empty() ? item.filename : item.original_name, result_name,
                         item.tool, batch_history_scale(item)});
    } catch (const std::exception& e) {
      core::console_line(std::string("[History] write failed: ") + e.what());
    }
  } catch (const jobs::TaskCancelled&) {
    jobs::finish_batch_item_canceled(deps_.process_results, item.filename, item.account);
  } catch (const std::exception& e) {
    jobs::finish_batch_item_failed(deps_.process_results, item.filename, item.account,
                                   deps_.pipeline.without_api_key(item.account, e.what()));
  }

  if (jobs::remove_batch_process_state(deps_.process_states, item.account, item.filename))
    jobs::stop_progress_handle(deps_.progress_handles, item.account);
}

}  // namespace lumidrel::cloud
