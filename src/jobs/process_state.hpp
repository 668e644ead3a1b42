#pragma once
// The rules for changing an account's process state record. The record is
// written by the task's own thread, its realtime listener and the cancel and
// status routes at once; every function here makes its change as one step
// under the lock of process_states. Where a batch item is touched too, the
// lock of process_states is taken first and that of process_results second,
// and no code path takes them the other way round.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/numbers.hpp"
#include "jobs/records.hpp"

namespace lumidrel::jobs {

// A realtime percentage younger than this hides the percentage of the HTTP
// status answers, so the page never sees the two sources alternate.
inline constexpr double REALTIME_FRESHNESS_SECONDS = 15.0;

// One progress update; only the fields given are written.
struct ProgressUpdate {
  std::optional<std::string> stage;
  std::optional<std::string> message;
  std::optional<double> percent;  // stored through core::progress_percent
  std::optional<std::string> source;
  std::optional<std::string> node_name;
  std::optional<std::string> task_id;
  // Lets a new task's first update take over a record that still names the
  // previous task.
  bool replace_task = false;
};

// Applies the update to the account's record and mirrors it into the batch
// item the record runs (when that item is the same account's). Ignored, and
// false, when the account has no record (a late update never creates one), when
// the record is final (a late update never brings a finished task back), and
// when the record belongs to another task and replace_task is false.
bool set_process_progress(ProcessStates& states, BatchItems& results, const std::string& account,
                          const ProgressUpdate& update, double now = core::now_epoch());

// Whether the record holds a realtime percentage recent enough to be shown
// instead of the HTTP one.
bool has_fresh_realtime_percent(const ProcessState& state, double now = core::now_epoch());

// Notes when the service reported success (once) and answers the cloud run
// time in whole seconds when the start is known too; nothing without a record
// or with a final one.
std::optional<std::int64_t> mark_cloud_finished(ProcessStates& states, const std::string& account,
                                                double now = core::now_epoch());

// The realtime feed of the task is refused or lost: leaves the notice and
// hands the percentage back to polling. Applies only to the running record of
// that task, like a progress update.
bool note_realtime_unavailable(ProcessStates& states, const std::string& account, const std::string& task_id,
                               const std::string& notice);

// The task's check of its cancel flag.
bool process_cancel_requested(const ProcessStates& states, const std::string& account);

// Raises the account's cancel flag (stage "canceling") and answers the record
// as changed; nothing when there is no running task to cancel.
std::optional<ProcessState> request_process_cancel(ProcessStates& states, const std::string& account);

// A failed cancel at the service: the running record of that task keeps the
// failure's text and tells the page that it is stopped here all the same.
bool note_process_cancel_error(ProcessStates& states, const std::string& account, const std::string& task_id,
                               const std::string& error);

// Stores the record of a new single cloud task, unless the account's current
// record is still running: the account has one record, and a second task
// would take over the first one's progress and its cancel. Check and store
// are one step. Answers the stored record (to hand to the finish functions
// below), or null when the account is busy.
ProcessStates::Ref begin_single_process_state(ProcessStates& states, const std::string& account, ProcessState record);

// Replaces the account's record with a final one (stage "done", "failed" or
// "canceled"; anything else is std::invalid_argument). The final record keeps
// the task_id of the record it replaces, so that updates of that task still
// know it as theirs. Answers a copy.
//
// With `owned`, the task's own record: the final record replaces only that
// one, and a record that has taken its place meanwhile (another task of the
// account) stays.
ProcessState finish_process_state(ProcessStates& states, const std::string& account, ProcessState final_record,
                                  const ProcessStates::Ref& owned = nullptr);

// The final record of a successful cloud task: stage "done", percent 100, the
// start and cloud times of the record it replaces (or of `owned`), and every
// timing that is known, from the metrics first and the record second.
ProcessState finish_process_done(ProcessStates& states, const std::string& account, const PipelineMetrics& metrics,
                                 double now = core::now_epoch(), const ProcessStates::Ref& owned = nullptr);

// The page's view of the account's task: {"stage": "idle"} without a record,
// else the record with its elapsed times brought up to now. A final record is
// removed once read, unless a new task has replaced it in between, so the page
// sees each ending exactly once.
nlohmann::json read_process_status(ProcessStates& states, const std::string& account, double now = core::now_epoch());

// Removes the account's record if it is the one the batch worker made for this
// item; a newer task's record stays. True when it was removed.
bool remove_batch_process_state(ProcessStates& states, const std::string& account, const std::string& batch_filename);

}  // namespace lumidrel::jobs
