#pragma once
// The rules for changing batch item records. Each runs as one step under the
// lock of process_results; the cancel also touches the account's process state
// record and then takes the lock of process_states first, as everywhere.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/numbers.hpp"
#include "jobs/records.hpp"

namespace lumidrel::jobs {

// Stores the item's "queued" record (replacing an earlier one of the same
// file) and then queues the item, so the worker always finds the record.
void enqueue_batch_item(BatchItems& results, ProcessQueue& queue, BatchQueueItem item, double created_at);

// The worker's start of an item: false, and nothing changed, when the item was
// cancelled before it started; otherwise the record is marked "processing".
// Check and mark are one step, so a cancel cannot slip in between.
bool begin_batch_item(BatchItems& results, const std::string& filename, const std::string& account,
                      double now = core::now_epoch());

// The endings of an item that ran. Each answers the record as it now stands.
BatchItem finish_batch_item_done(BatchItems& results, const std::string& filename, const std::string& result_name,
                                 const PipelineMetrics& metrics, double now = core::now_epoch());
BatchItem finish_batch_item_canceled(BatchItems& results, const std::string& filename, const std::string& account,
                                     double now = core::now_epoch());
BatchItem finish_batch_item_failed(BatchItems& results, const std::string& filename, const std::string& account,
                                   const std::string& error, double now = core::now_epoch());

// A percentage of the local upscaler running the item. Ignored once the item is
// cancelled or ended, and for a record that is gone or another account's.
bool set_batch_local_progress(BatchItems& results, const std::string& filename, const std::string& account,
                              int percent);

// The running item's check of its cancel flag.
bool batch_cancel_requested(const BatchItems& results, const std::string& filename);

// What a cancel of one batch item came to; the route turns it into a reply.
enum class BatchCancelOutcome {
  NotFound,   // no such item of this account
  Finished,   // already final: `status` says how it ended
  Canceled,   // was queued, and is now final as "canceled"
  Canceling,  // is running: its cancel flags are raised
};

struct BatchCancel {
  BatchCancelOutcome outcome = BatchCancelOutcome::NotFound;
  // The item's status after the cancel (empty for NotFound).
  std::string status;
  // The RunningHub task of the running item, to cancel at the service: the
  // task of the account's record when that is the item's, else the one the
  // item's progress named. When that fails, its text goes into the item's
  // cancel_error.
  std::optional<std::string> task_id;
};

// The account's cancel of one item: a queued item ends "canceled" at once and
// the worker skips it; a running one becomes "canceling" and raises the cancel
// flags of the item and of the account's task record that runs it.
BatchCancel request_batch_cancel(ProcessStates& states, BatchItems& results, const std::string& account,
                                 const std::string& filename, double now = core::now_epoch());

// A failed cancel at the service of a running item: its text is kept on the
// item, whose local stop goes on.
bool note_batch_cancel_error(BatchItems& results, const std::string& filename, const std::string& account,
                             const std::string& error);

// The page's summary of a set of batch item records: how many there are
// ("total") and in each state ("queued", "processing", "done", "failed",
// "canceled"; a missing status counts as queued, the running stages as
// processing), the RunningHub coins they used ("total_rh_coins", whole when
// whole) and "elapsed_seconds": from the earliest creation (or start) to the
// latest finish once every item has ended, else to now.
nlohmann::json summarize_batch_results(const std::map<std::string, BatchItem, std::less<>>& results,
                                       double now = core::now_epoch());
// The same over records read in place (under their map's lock).
nlohmann::json summarize_batch_results(const std::vector<const BatchItem*>& results, double now = core::now_epoch());

}  // namespace lumidrel::jobs
