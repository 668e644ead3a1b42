/*
 * Applies the rules for an account's record in ProcessStates, and copies progress into the batch
 * item that the record runs. Each function works inside one with_lock or modify call, so a check
 * and the change it guards happen together. A task begins with begin_single_process_state and is
 * then updated by progress, cloud-finish, realtime and cancel notes. It ends through
 * finish_process_state or finish_process_done, and read_process_status shows the final record
 * once, then pops it.
 */
#include "jobs/process_state.hpp"

#include <memory>
#include <stdexcept>

namespace lumidrel::jobs {

namespace {

// A record belongs to the task when it names no task yet or names this one.
bool belongs_to_task(const ProcessState& s, const std::string& task_id) {
  // An empty task_id counts the same as none, so the first update of a new task can claim the
  // record.
  return !s.task_id || s.task_id->empty() || *s.task_id == task_id;
}

// Called with the lock of process_states held; takes that of process_results
// second.
void mirror_into_batch_item(BatchItems& results, const std::string& account, const std::string& filename,
                            const ProgressUpdate& u, const ProcessState& s) {
  results.modify(filename, [&](BatchItem& item) {
    // An item of another account, or one already done, failed or canceled, is left untouched.
    if (item.account != account || is_final_batch_status(item.status)) return;
    // A cancelled item keeps showing "canceling" until the task stops.
    if (!item.cancel_requested.value_or(false)) item.status = "processing";
    if (u.stage) item.stage = u.stage;
    if (u.message) item.message = u.message;
    // The item copies the normalized percent already stored in s, not the raw value in u.
    if (u.percent) item.progress = s.percent;
    if (u.source) item.progress_source = u.source;
    if (u.node_name) item.current_node = u.node_name;
    if (u.task_id) item.task_id = u.task_id;
  });
}

}  // namespace

bool set_process_progress(ProcessStates& states, BatchItems& results, const std::string& account,
                          const ProgressUpdate& u, double now) {
  if (account.empty()) return false;
  return states.with_lock([&] {
    auto record = states.get(account);
    if (!record || is_final_stage(record->stage)) return false;
    ProcessState& s = *record;
    // An update that carries no task_id skips the ownership check entirely.
    if (u.task_id && !u.replace_task && !belongs_to_task(s, *u.task_id)) return false;

    if (u.stage) s.stage = u.stage;
    if (u.message) s.message = u.message;
    if (u.percent) s.percent = core::progress_percent(*u.percent);
    if (u.source) {
      s.progress_source = u.source;
      // Only a websocket update that carries a percent moves the time stamp that
      // has_fresh_realtime_percent measures from; other sources leave the old stamp.
      if (*u.source == "websocket" && u.percent) s.progress_updated_at = now;
    }
    if (u.node_name) s.current_node = u.node_name;
    if (u.task_id) s.task_id = u.task_id;

    if (s.batch_filename) mirror_into_batch_item(results, account, *s.batch_filename, u, s);
    return true;
  });
}

bool has_fresh_realtime_percent(const ProcessState& s, double now) {
  // Only a non-negative websocket percent qualifies. With the stamp at 100, now at 115 is still
  // fresh (the difference of 15 equals the limit), while 115.5 is not.
  if (s.progress_source != "websocket" || !s.percent || *s.percent < 0) return false;
  // A realtime percentage whose time was never noted counts as fresh.
  return !s.progress_updated_at || now - *s.progress_updated_at <= REALTIME_FRESHNESS_SECONDS;
}

std::optional<std::int64_t> mark_cloud_finished(ProcessStates& states, const std::string& account, double now) {
  std::optional<std::int64_t> elapsed;
  states.modify(account, [&](ProcessState& s) {
    if (is_final_stage(s.stage)) return;
    // The first success time sticks, so a repeated call measures to the same finish and gives the
    // same answer.
    if (!s.cloud_finished_at) s.cloud_finished_at = now;
    // When the start was never noted, the finish is still stored but no elapsed time is returned.
    if (s.cloud_started_at) {
      s.cloud_elapsed_seconds = core::elapsed_whole_seconds(*s.cloud_started_at, *s.cloud_finished_at);
      elapsed = s.cloud_elapsed_seconds;
    }
  });
  return elapsed;
}

bool note_realtime_unavailable(ProcessStates& states, const std::string& account, const std::string& task_id,
                               const std::string& notice) {
  bool applied = false;
  states.modify(account, [&](ProcessState& s) {
    if (is_final_stage(s.stage) || !belongs_to_task(s, task_id)) return;
    s.progress_notice = notice;
    s.progress_source = "indeterminate";
    applied = true;
  });
  return applied;
}

bool process_cancel_requested(const ProcessStates& states, const std::string& account) {
  return states.with_lock([&] {
    auto record = states.get(account);
    return record && record->cancel_requested.value_or(false);
  });
}

std::optional<ProcessState> request_process_cancel(ProcessStates& states, const std::string& account) {
  std::optional<ProcessState> out;
  states.modify(account, [&](ProcessState& s) {
    if (is_final_stage(s.stage)) return;
    s.cancel_requested = true;
    s.stage = "canceling";
    s.message = "正在取消云端任务...";
    out = s;
  });
  return out;
}

bool note_process_cancel_error(ProcessStates& states, const std::string& account, const std::string& task_id,
                               const std::string& error) {
  bool applied = false;
  states.modify(account, [&](ProcessState& s) {
    // The task_id must match exactly here; unlike belongs_to_task, a record that names no task
    // does not take the error.
    if (is_final_stage(s.stage) || s.task_id != task_id) return;
    s.message = "已发送取消请求，本地正在停止任务...";
    s.cancel_error = error;
    applied = true;
  });
  return applied;
}

ProcessStates::Ref begin_single_process_state(ProcessStates& states, const std::string& account, ProcessState record) {
  return states.with_lock([&]() -> ProcessStates::Ref {
    auto current = states.get(account);
    // Any record not yet final, including one still "canceling", blocks a new task.
    if (current && !is_final_stage(current->stage)) return nullptr;
    // The stored shared pointer is the one returned, so the finish functions can later recognize
    // it by pointer identity.
    auto stored = std::make_shared<ProcessState>(std::move(record));
    states.set(account, stored);
    return stored;
  });
}

ProcessState finish_process_state(ProcessStates& states, const std::string& account, ProcessState final_record,
                                  const ProcessStates::Ref& owned) {
  if (!is_final_stage(final_record.stage)) throw std::invalid_argument("a final record needs a final stage");
  return states.with_lock([&] {
    auto current = states.get(account);
    // With owned, the task's own record supplies the task_id even after another record has
    // replaced it; without owned, the current record does.
    const auto& previous = owned ? owned : current;
    if (!final_record.task_id && previous) final_record.task_id = previous->task_id;
    // current == owned compares pointers, so a record that another task stored in the meantime is
    // not overwritten; the final copy is returned either way.
    if (!owned || current == owned) states.set(account, final_record);
    return final_record;
  });
}

ProcessState finish_process_done(ProcessStates& states, const std::string& account, const PipelineMetrics& metrics,
                                 double now, const ProcessStates::Ref& owned) {
  return states.with_lock([&] {
    auto found = owned ? owned : states.get(account);
    // A missing record gives a blank previous, which leaves the start times and elapsed_seconds
    // unset.
    const ProcessState previous = found ? *found : ProcessState{};
    ProcessState f;
    f.stage = "done";
    f.message = "处理完成";
    f.percent = 100;
    f.progress_source = "complete";
    f.started_at = previous.started_at;
    f.cloud_started_at = previous.cloud_started_at;
    f.cloud_finished_at = previous.cloud_finished_at;
    if (previous.started_at) f.elapsed_seconds = core::elapsed_whole_seconds(*previous.started_at, now);
    // Each timing prefers the pipeline's metric and falls back to the earlier record. The total
    // falls back to the elapsed_seconds just computed, so it is set whenever either one is known.
    f.cloud_elapsed_seconds =
        metrics.cloud_elapsed_seconds ? metrics.cloud_elapsed_seconds : previous.cloud_elapsed_seconds;
    f.output_wait_seconds = metrics.output_wait_seconds ? metrics.output_wait_seconds : previous.output_wait_seconds;
    f.download_elapsed_seconds =
        metrics.download_elapsed_seconds ? metrics.download_elapsed_seconds : previous.download_elapsed_seconds;
    f.total_elapsed_seconds = metrics.total_elapsed_seconds ? metrics.total_elapsed_seconds : f.elapsed_seconds;
    return finish_process_state(states, account, std::move(f), owned);
  });
}

nlohmann::json read_process_status(ProcessStates& states, const std::string& account, double now) {
  // Copy and removal under one hold of the lock: between them a new task could
  // otherwise replace the record, and its record would be the one removed.
  return states.with_lock([&]() -> nlohmann::json {
    auto record = states.get(account);
    if (!record) return {{"stage", "idle"}};
    ProcessState view = *record;
    // Elapsed times are worked out on a copy, so reading never changes the stored record.
    if (view.started_at) view.elapsed_seconds = core::elapsed_whole_seconds(*view.started_at, now);
    // A cloud run that has not finished is measured up to now, and a finished one up to its stored
    // finish.
    if (view.cloud_started_at)
      view.cloud_elapsed_seconds =
          core::elapsed_whole_seconds(*view.cloud_started_at, view.cloud_finished_at.value_or(now));
    // Only a final record is popped; a running one stays for the next poll.
    if (is_final_stage(view.stage)) states.pop(account);
    return view;
  });
}

bool remove_batch_process_state(ProcessStates& states, const std::string& account, const std::string& batch_filename) {
  return states.with_lock([&] {
    auto record = states.get(account);
    // The optional is compared with a string, so a record that has no batch_filename never
    // matches.
    if (!record || record->batch_filename != batch_filename) return false;
    states.pop(account);
    return true;
  });
}

}  // namespace lumidrel::jobs
