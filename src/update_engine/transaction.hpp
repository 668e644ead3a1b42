#pragma once
// Replacing the installed client executable as a small persisted transaction:
// back the installed file up, swap the candidate in by atomic renames, start
// the new version and wait for its health record, or stop it, restore the
// back-up and start the old version again. Every phase is written (and
// synced) to the state file before the step it names, so a run after a crash
// or power cut puts the old executable back. Process handling comes in as
// callbacks; the engine itself only locks and renames files.
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace lumidrel::update_engine {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

class UpdateError : public core::AppError {
 public:
  explicit UpdateError(std::string message) : core::AppError(core::ErrorKind::Internal, std::move(message)) {}
};
class PatchFailed : public UpdateError {
  using UpdateError::UpdateError;
};
class ReplacementFailed : public UpdateError {
  using UpdateError::UpdateError;
};
class HealthCheckFailed : public UpdateError {
  using UpdateError::UpdateError;
};

enum class UpdatePhase { preparing, backing_up, replacing, starting, health_wait, complete, rolling_back, failed };
std::string_view phase_value(UpdatePhase phase);
std::optional<UpdatePhase> phase_from_value(std::string_view value);

// Polling period of the process and health waits.
inline constexpr std::chrono::milliseconds UPDATE_POLL_INTERVAL{100};

struct UpdateTransaction {
  std::string update_id;
  std::string version;
  fs::path installed_exe;
  fs::path candidate;
  fs::path backup;
  fs::path state_file;
  fs::path health_file;
  Seconds health_timeout{30.0};
  std::optional<int> parent_pid;
  Seconds parent_timeout{30.0};
  std::optional<std::string> expected_candidate_sha256;
  Seconds process_exit_timeout{10.0};
  UpdatePhase phase = UpdatePhase::preparing;
  std::optional<std::string> error;
  // The started new version, recorded so that a run after a crash stops it
  // before putting the old executable back (pid and start time together
  // name one process; a pid alone may since belong to another).
  std::optional<int> new_pid;
  std::optional<unsigned long long> new_pid_start;
};

// Starts the new version; its pid, or nothing when none can be named.
using LaunchNew = std::function<std::optional<int>(const fs::path& executable, const std::string& update_id,
                                                   const std::string& version, const fs::path& health_file)>;
// Starts the old version (with the rollback notice).
using LaunchOld = std::function<void(const fs::path& executable)>;

struct ProcessCallbacks {
  LaunchNew launch_new;
  LaunchOld launch_old;
  // Defaults: SIGTERM and the platform's probe (a zombie does not run).
  std::function<void(int pid)> terminate_process;
  std::function<bool(int pid)> is_process_running;
  // Called after each phase is written and synced (observers, tests).
  std::function<void(UpdatePhase)> on_persisted;
};

// The journal beside the installed executable: a copy of the latest state
// of any transaction on it, so that the next updater run for this
// installation finds an interrupted one whatever job it carries.
fs::path installation_journal(const fs::path& installed_exe);
// The staging copy and lock file beside the installed executable.
fs::path staging_path(const fs::path& installed_exe, const std::string& update_id);
fs::path lock_path(const fs::path& installed_exe);

// Decodes a patch with xdelta3 (argument vector, time limit). PatchFailed.
void apply_xdelta(const fs::path& xdelta_exe, const fs::path& installed_exe, const fs::path& patch,
                  const fs::path& candidate, Seconds timeout = Seconds(120.0));
void prepare_full_candidate(const fs::path& downloaded_exe, const fs::path& candidate);

void wait_for_parent_exit(std::optional<int> pid, Seconds timeout, const std::function<bool(int)>& is_process_running,
                          std::chrono::milliseconds poll_interval = UPDATE_POLL_INTERVAL);
void replace_installed(UpdateTransaction& transaction, const ProcessCallbacks* observer = nullptr);
nlohmann::json wait_for_health(const fs::path& health_file, const std::string& update_id, const std::string& version,
                               Seconds timeout);
void rollback(UpdateTransaction& transaction, const LaunchOld& launch_old);
void rollback_observed(UpdateTransaction& transaction, const LaunchOld& launch_old, const ProcessCallbacks* observer);
bool recover_interrupted(UpdateTransaction& transaction, const LaunchOld& launch_old);
// The whole transaction; throws the engine's error kinds.
void run_replacement(UpdateTransaction& transaction, ProcessCallbacks callbacks);

// Recovers an interrupted transaction that the installation's journal
// records (another job's, or this one's with its state file lost): true
// when the old executable was put back and started.
bool recover_from_journal(const fs::path& installed_exe, const LaunchOld& launch_old);

}  // namespace lumidrel::update_engine
