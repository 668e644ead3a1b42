/*
 * Tracks cloud tasks in pending_cloud_tasks so they can be finished after a restart. add stores a
 * task with no outcome, and unfinished lists tasks with no outcome or marked as recovering.
 * set_outcome records a result, and recovered_for_account lists an account's tasks that have any
 * outcome. dismiss deletes a task only once it is done or failed. Both listings go through select,
 * which maps rows in COLUMNS order onto PendingCloudTask.
 */
#include "storage/pending_cloud_tasks.hpp"

#include <cstdint>
#include <variant>

namespace lumidrel::storage {

namespace {

// A NULL or non-text value yields an empty string.
std::string text_of(const sqlite::Value& v) {
  const auto* s = std::get_if<std::string>(&v);
  return s ? *s : std::string();
}

// A NULL or non-integer value yields 0; larger integers are narrowed to int by static_cast.
int int_of(const sqlite::Value& v) {
  const auto* n = std::get_if<std::int64_t>(&v);
  return n ? static_cast<int>(*n) : 0;
}

// The order here must match the positions read in select and the field order of PendingCloudTask.
constexpr std::string_view COLUMNS = "task_id, account, tool, original_name, scale, outcome, result_name, message";

}  // namespace

void PendingCloudTasks::add(const PendingCloudTask& task) const {
  // INSERT OR REPLACE on the task_id key replaces an existing row, so adding a task again clears
  // its outcome, result_name and message and renews created_at.
  db_.get_db().run(
      "INSERT OR REPLACE INTO pending_cloud_tasks (task_id, account, tool, original_name, scale) VALUES (?, ?, ?, ?, "
      "?)",
      {task.task_id, task.account, task.tool, task.original_name, std::int64_t{task.scale}});
}

void PendingCloudTasks::remove(const std::string& task_id) const {
  // Deletes by task_id alone, whatever the account or outcome.
  db_.get_db().run("DELETE FROM pending_cloud_tasks WHERE task_id = ?", {task_id});
}

std::vector<PendingCloudTask> PendingCloudTasks::select(std::string_view sql,
                                                        std::initializer_list<sqlite::Value> params) const {
  auto conn = db_.get_db();
  auto st = conn.query(sql, params);
  std::vector<PendingCloudTask> out;
  while (st.step()) {
    // Positions 0 to 7 follow COLUMNS: task_id, account, tool, original_name, scale, outcome,
    // result_name, message.
    out.push_back({text_of(st.value(0)), text_of(st.value(1)), text_of(st.value(2)), text_of(st.value(3)),
                   int_of(st.value(4)), text_of(st.value(5)), text_of(st.value(6)), text_of(st.value(7))});
  }
  return out;
}

std::vector<PendingCloudTask> PendingCloudTasks::unfinished() const {
  // rowid breaks ties between tasks created within the same second, so the order is stable.
  return select("SELECT " + std::string(COLUMNS) +
                    " FROM pending_cloud_tasks WHERE outcome IS NULL OR outcome = ? ORDER BY created_at, rowid",
                {std::string(PENDING_RECOVERING)});
}

void PendingCloudTasks::set_outcome(const std::string& task_id, const std::string& outcome,
                                    const std::string& result_name, const std::string& message) const {
  db_.get_db().run("UPDATE pending_cloud_tasks SET outcome = ?, result_name = ?, message = ? WHERE task_id = ?",
                   {outcome, result_name, message, task_id});
}

// A task marked PENDING_RECOVERING has a non-null outcome, so it appears here as well as in
// unfinished.
std::vector<PendingCloudTask> PendingCloudTasks::recovered_for_account(const std::string& account) const {
  return select("SELECT " + std::string(COLUMNS) +
                    " FROM pending_cloud_tasks WHERE account = ? AND outcome IS NOT NULL ORDER BY created_at, rowid",
                {account});
}

bool PendingCloudTasks::dismiss(const std::string& account, const std::string& task_id) const {
  // True only when a row was deleted; a task still pending or recovering, or one belonging to
  // another account, stays and gives false.
  return db_.get_db().run("DELETE FROM pending_cloud_tasks WHERE account = ? AND task_id = ? AND outcome IN (?, ?)",
                          {account, task_id, std::string(PENDING_DONE), std::string(PENDING_FAILED)}) > 0;
}

}  // namespace lumidrel::storage
