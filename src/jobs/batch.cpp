/*
 * Keeps batch item records in step with the worker and the account's cancels, and sums them up for
 * the page. The worker's writes go through merge, which recreates a missing record under the
 * results map's lock and answers a copy. begin_batch_item makes its cancel check and its
 * "processing" mark in one locked step. request_batch_cancel takes the process states lock and
 * then the results lock. For a running item it raises the cancel flags of both the item and the
 * account's task record. summarize_batch_results counts statuses and coins and measures the time
 * the set took.
 */
#include "jobs/batch.hpp"

#include <cmath>
#include <memory>

#include "core/json_util.hpp"

namespace lumidrel::jobs {

namespace {

// The worker's own writes merge into the record, creating it if it went
// missing, and answer a copy.
template <class F>
BatchItem merge(BatchItems& results, const std::string& filename, F&& change) {
  // Creating the record when it is gone means a finish still leaves a final record, even for an
  // item whose record was removed while it ran.
  return results.with_lock([&] {
    auto record = results.get(filename);
    if (!record) {
      record = std::make_shared<BatchItem>();
      results.set(filename, record);
    }
    change(*record);
    // The copy is taken while the lock is held, so the caller can read it after the lock is
    // released.
    return *record;
  });
}

// Status and stage get the same word. elapsed_seconds is set only when started_at exists, so an
// item ended without a recorded start keeps no elapsed time.
void mark_finished(BatchItem& item, const char* status, double now) {
  item.status = status;
  item.stage = status;
  item.finished_at = now;
  if (item.started_at) item.elapsed_seconds = core::elapsed_whole_seconds(*item.started_at, now);
}

}  // namespace

void enqueue_batch_item(BatchItems& results, ProcessQueue& queue, BatchQueueItem item, double created_at) {
  BatchItem record;
  record.account = item.account;
  record.batch_id = item.batch_id;
  record.status = "queued";
  record.stage = "queued";
  record.message = "等待处理";
  record.progress = 0;
  record.tool = item.tool;
  record.created_at = created_at;
  record.original_name = item.original_name;
  record.original_size = item.original_size;
  record.original_url = "/uploads/" + item.filename;
  // The fresh record replaces any earlier one of the same file, so an old cancel_requested, result
  // or error of that file is dropped.
  results.set(item.filename, std::move(record));
  queue.put(std::move(item));
}

bool begin_batch_item(BatchItems& results, const std::string& filename, const std::string& account, double now) {
  return results.with_lock([&] {
    if (auto record = results.get(filename)) {
      // Skipped when the record is already "canceled", or is still "queued" but carries the cancel
      // flag. With no record at all, the item runs.
      bool canceled =
          record->status == "canceled" || (record->status == "queued" && record->cancel_requested.value_or(false));
      if (canceled) return false;
    }
    // merge is called inside this lock, so the check above and the marking happen as one step.
    merge(results, filename, [&](BatchItem& item) {
      item.account = account;
      item.status = "processing";
      item.stage = "processing";
      item.message = "准备处理...";
      item.progress = 0;
      item.started_at = now;
    });
    return true;
  });
}

BatchItem finish_batch_item_done(BatchItems& results, const std::string& filename, const std::string& result_name,
                                 const PipelineMetrics& metrics, double now) {
  // Progress is set to 100 and the result is addressed under /uploads/ by its stored name. The
  // three metrics are copied as given.
  return merge(results, filename, [&](BatchItem& item) {
    mark_finished(item, "done", now);
    item.message = "处理完成";
    item.progress = 100;
    item.result_path = result_name;
    item.result_url = "/uploads/" + result_name;
    item.consume_coins = metrics.consume_coins;
    item.cloud_elapsed_seconds = metrics.cloud_elapsed_seconds;
    item.download_elapsed_seconds = metrics.download_elapsed_seconds;
  });
}

BatchItem finish_batch_item_canceled(BatchItems& results, const std::string& filename, const std::string& account,
                                     double now) {
  return merge(results, filename, [&](BatchItem& item) {
    item.account = account;
    mark_finished(item, "canceled", now);
    item.message = "已取消";
  });
}

BatchItem finish_batch_item_failed(BatchItems& results, const std::string& filename, const std::string& account,
                                   const std::string& error, double now) {
  return merge(results, filename, [&](BatchItem& item) {
    item.account = account;
    mark_finished(item, "failed", now);
    item.message = "处理失败";
    item.error = error;
  });
}

bool set_batch_local_progress(BatchItems& results, const std::string& filename, const std::string& account,
                              int percent) {
  // applied stays false when modify runs nothing, such as for a record that no longer exists.
  bool applied = false;
  results.modify(filename, [&](BatchItem& item) {
    // The percent is written as given, with no clamping to 0..100.
    if (item.account != account || item.cancel_requested.value_or(false) || is_final_batch_status(item.status)) return;
    item.status = "processing";
    item.stage = "processing";
    item.message = "本地模型处理中 " + std::to_string(percent) + "%";
    item.progress = percent;
    applied = true;
  });
  return applied;
}

bool batch_cancel_requested(const BatchItems& results, const std::string& filename) {
  return results.with_lock([&] {
    auto record = results.get(filename);
    return record && record->cancel_requested.value_or(false);
  });
}

bool note_batch_cancel_error(BatchItems& results, const std::string& filename, const std::string& account,
                             const std::string& error) {
  bool applied = false;
  results.modify(filename, [&](BatchItem& item) {
    if (item.account != account) return;
    item.cancel_error = error;
    applied = true;
  });
  return applied;
}

BatchCancel request_batch_cancel(ProcessStates& states, BatchItems& results, const std::string& account,
                                 const std::string& filename, double now) {
  return states.with_lock([&] {
    return results.with_lock([&]() -> BatchCancel {
      auto item = results.get(filename);
      // Another account's item answers NotFound, just like a missing one, so the reply does not
      // reveal that it exists.
      if (!item || item->account != account) return {BatchCancelOutcome::NotFound, {}, std::nullopt};

      if (is_final_batch_status(item->status)) return {BatchCancelOutcome::Finished, *item->status, std::nullopt};

      // A queued item never started, so it is made final here with progress 0 and a finish time
      // but no elapsed_seconds.
      if (item->status == "queued") {
        item->status = "canceled";
        item->stage = "canceled";
        item->message = "已取消";
        item->cancel_requested = true;
        item->progress = 0;
        item->finished_at = now;
        return {BatchCancelOutcome::Canceled, "canceled", std::nullopt};
      }

      item->status = "canceling";
      item->stage = "canceling";
      item->message = "正在取消...";
      item->cancel_requested = true;
      BatchCancel out{BatchCancelOutcome::Canceling, "canceling", std::nullopt};
      // The task record is keyed by account. Only when it names this item are its flags raised,
      // and an empty task id is never passed on to be cancelled.
      auto task = states.get(account);
      if (task && task->batch_filename == filename) {
        task->cancel_requested = true;
        task->stage = "canceling";
        if (task->task_id && !task->task_id->empty()) out.task_id = task->task_id;
      } else if (item->task_id && !item->task_id->empty()) {
        // Another task of the account has taken the record over; the item
        // still knows the task it runs, which is cancelled all the same.
        out.task_id = item->task_id;
      }
      return out;
    });
  });
}

}  // namespace lumidrel::jobs

namespace lumidrel::jobs {

namespace {

// The statuses that count as processing in a summary, beside "processing":
// running stages that an item's status may show.
bool counts_as_processing(const std::string& status) {
  // Any status that is neither queued, done, failed, canceled nor one of these running stages
  // lands in no bucket and counts only in "total".
  return status == "processing" || status == "polling" || status == "canceling" || status == "uploading" ||
         status == "submitting" || status == "downloading_result";
}

}  // namespace

// Collects pointers to the map's items without copying them and sums them up with the vector
// overload.
nlohmann::json summarize_batch_results(const std::map<std::string, BatchItem, std::less<>>& results, double now) {
  std::vector<const BatchItem*> items;
  items.reserve(results.size());
  for (const auto& [name, item] : results) items.push_back(&item);
  return summarize_batch_results(items, now);
}

nlohmann::json summarize_batch_results(const std::vector<const BatchItem*>& results, double now) {
  std::int64_t queued = 0, processing = 0, done = 0, failed = 0, canceled = 0;
  double coins = 0;
  std::optional<double> earliest_start;
  std::optional<double> latest_finish;
  bool active = false;
  for (const BatchItem* record : results) {
    const BatchItem& item = *record;
    const std::string status = item.status.value_or("queued");
    if (status == "queued")
      ++queued;
    else if (counts_as_processing(status))
      ++processing;
    else if (status == "done")
      ++done;
    else if (status == "failed")
      ++failed;
    else if (status == "canceled")
      ++canceled;
    // A single unfinished item makes the elapsed time run to now rather than to the latest finish.
    if (!is_final_batch_status(status)) active = true;

    // A non-finite coin value is left out, so one NaN cannot spoil the whole total.
    if (item.consume_coins && std::isfinite(*item.consume_coins)) coins += *item.consume_coins;
    // created_at is preferred over started_at, so the time spent waiting in the queue counts.
    const auto start = item.created_at ? item.created_at : item.started_at;
    if (start && (!earliest_start || *start < *earliest_start)) earliest_start = start;
    if (item.finished_at && (!latest_finish || *item.finished_at > *latest_finish)) latest_finish = item.finished_at;
  }

  std::int64_t elapsed = 0;
  if (earliest_start) {
    // Example: items created at 100 and 130 and finished at 160 and 190 give the whole seconds
    // from 100 to 190. If one of them still runs, the span ends at now instead.
    const double end = !active && latest_finish ? *latest_finish : now;
    elapsed = core::elapsed_whole_seconds(*earliest_start, end);
  }
  return {{"total", results.size()},
          {"queued", queued},
          {"processing", processing},
          {"done", done},
          {"failed", failed},
          {"canceled", canceled},
          {"total_rh_coins", core::whole_or_fraction(coins)},
          {"elapsed_seconds", elapsed}};
}

}  // namespace lumidrel::jobs
