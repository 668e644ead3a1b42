#pragma once
// Cloud tasks this program submitted and has not seen end, kept with their
// account: RunningHub goes on running (and charging for) a task whose program
// stopped, so the next start follows each one to its result. A row is
// written right after the service accepts a task and removed when the task
// ends while its program runs. A later start marks the rows it follows
// "recovering", then "done" (with the stored result) or "failed" (with why);
// those stay for the page to show until the user dismisses them. Every
// statement on `pending_cloud_tasks` lives here.
#include <optional>
#include <string>
#include <vector>

#include "storage/database.hpp"

namespace lumidrel::storage {

inline constexpr const char* PENDING_RECOVERING = "recovering";
inline constexpr const char* PENDING_DONE = "done";
inline constexpr const char* PENDING_FAILED = "failed";

struct PendingCloudTask {
  std::string task_id;
  std::string account;
  std::string tool;           // tool key
  std::string original_name;  // the page's name of the source, or its stored name
  int scale = 0;              // as its history row would record it
  std::string outcome;        // "" while its own run follows it, else one of the PENDING_* words
  std::string result_name;    // stored result, when done
  std::string message;        // why it failed, when failed
};

class PendingCloudTasks {
 public:
  PendingCloudTasks() = default;
  explicit PendingCloudTasks(Database db) : db_(std::move(db)) {}

  // Keeps a just-submitted task (a task id seen again replaces its row).
  void add(const PendingCloudTask& task) const;
  // The task ended (or its notice was read): its row goes.
  void remove(const std::string& task_id) const;
  // Rows no run is following any more: those of runs that stopped (no outcome
  // yet) and those a stopped start was still recovering. Oldest first.
  std::vector<PendingCloudTask> unfinished() const;
  // Records how following a task ended up, or that it is being followed.
  void set_outcome(const std::string& task_id, const std::string& outcome, const std::string& result_name = {},
                   const std::string& message = {}) const;
  // The account's rows a later start took over (recovering, done or failed),
  // oldest first.
  std::vector<PendingCloudTask> recovered_for_account(const std::string& account) const;
  // Removes the account's row of a task whose recovery has ended; false when
  // there is none such.
  bool dismiss(const std::string& account, const std::string& task_id) const;

 private:
  std::vector<PendingCloudTask> select(std::string_view sql, std::initializer_list<sqlite::Value> params) const;

  Database db_;
};

}  // namespace lumidrel::storage
