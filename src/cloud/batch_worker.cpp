#include "cloud/batch_worker.hpp"

#include <exception>
#include <utility>

#include "core/console.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "jobs/batch.hpp"
#include "jobs/process_state.hpp"

namespace lumidrel::cloud {

namespace {

constexpr int LOCAL_DEFAULT_SCALE = 4;
constexpr int HISTORY_FALLBACK_SCALE = 2;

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
  while (!stopping()) {
    auto item = deps_.queue.take(deps_.timings.batch_queue_wait);
    if (!item || stopping()) continue;
    try {
      run_item(*item);
    } catch (const std::exception& e) {
      // run_item settles every failure of the item itself; what is left is
      // ours (the record could not even be written), and the queue goes on.
      core::console_line("[处理] 批量任务异常: " + deps_.pipeline.without_api_key(item->account, e.what()));
    }
  }
}

void BatchWorker::run_item(const jobs::BatchQueueItem& item) {
  // A cancelled item is skipped without a trace.
  if (!jobs::begin_batch_item(deps_.process_results, item.filename, item.account)) return;
  const bool local = item.tool == "cartoon_upscale";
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
      jobs::ProcessState record;
      record.stage = "submitting";
      record.message = "正在提交云端任务...";
      record.percent = 0;
      record.started_at = core::now_epoch();
      record.batch_filename = item.filename;
      record.batch_id = item.batch_id;
      record.cancel_requested = false;
      deps_.process_states.set(item.account, std::move(record));
      const std::string workflow_id = workflow_id_for_tool(item.tool);
      // The item's own flag as well as the account's record: another task of
      // the account may take the record over while this one runs.
      const CancelCheck cancelled = [this, &item] {
        return stopping() || jobs::batch_cancel_requested(deps_.process_results, item.filename);
      };
      auto done = deps_.pipeline.runninghub_upscale(source, workflow_id, item.account, item.tool,
                                                    item.workflow_params.value_or(nlohmann::json::object()),
                                                    item.instance_type.value_or("default"), cancelled);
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
