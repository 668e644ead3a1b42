/*
 * Replaces an installed executable with a candidate as a transaction that can be recovered after a
 * crash. Its phase is recorded in a JSON state file and mirrored into a journal beside the
 * executable. run_replacement takes a per-executable lock file, recovers any interrupted
 * transaction first and waits for the parent process to exit. replace_installed then moves the old
 * file aside as a back-up and renames a verified copy into its place. The new version is launched
 * and must write a matching health file before the timeout; otherwise it is stopped and the
 * back-up is restored and relaunched. Each phase is persisted before the step it guards, so a
 * later run reading it knows whether a back-up must be restored.
 */
#include "update_engine/transaction.hpp"

#include <thread>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"
#include "platform/update_process.hpp"

namespace lumidrel::update_engine {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The table is read both ways. phase_value falls back to "failed" for a phase missing from it, and
// phase_from_value rejects any unknown text.
const std::pair<UpdatePhase, std::string_view> PHASES[] = {
    {UpdatePhase::preparing, "preparing"},       {UpdatePhase::backing_up, "backing_up"},
    {UpdatePhase::replacing, "replacing"},       {UpdatePhase::starting, "starting"},
    {UpdatePhase::health_wait, "health_wait"},   {UpdatePhase::complete, "complete"},
    {UpdatePhase::rolling_back, "rolling_back"}, {UpdatePhase::failed, "failed"},
};

std::string sha256_of(const fs::path& path) { return core::sha256_file_hex(path); }

json state_json(const UpdateTransaction& t) {
  auto opt = [](const auto& v) -> json { return v ? json(*v) : json(nullptr); };
  return json{{"update_id", t.update_id},
              {"version", t.version},
              {"installed_exe", t.installed_exe.string()},
              {"candidate", t.candidate.string()},
              {"backup", t.backup.string()},
              {"state_file", t.state_file.string()},
              {"health_file", t.health_file.string()},
              {"health_timeout", t.health_timeout.count()},
              {"parent_pid", opt(t.parent_pid)},
              {"parent_timeout", t.parent_timeout.count()},
              {"expected_candidate_sha256", opt(t.expected_candidate_sha256)},
              {"process_exit_timeout", t.process_exit_timeout.count()},
              {"phase", phase_value(t.phase)},
              {"error", opt(t.error)},
              {"new_pid", opt(t.new_pid)},
              {"new_pid_start", opt(t.new_pid_start)}};
}

// Written to a temporary name, synced, renamed into place, and the rename
// made durable by syncing the folder.
void atomic_json_write(const fs::path& file, const json& value) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  fs::path temporary = file;
  temporary += ".tmp";
  std::error_code ec;
  // A temporary left by an earlier interrupted write is removed first, so the new write starts
  // from nothing.
  fs::remove(temporary, ec);
  core::write_file_atomic_via(file, temporary, core::dump_data(value, 2) + "\n");
  platform::fsync_directory(file.parent_path());
}

void persist(UpdateTransaction& t, UpdatePhase phase, std::optional<std::string> error,
             const ProcessCallbacks* callbacks = nullptr) {
  t.phase = phase;
  t.error = std::move(error);
  auto state = state_json(t);
  atomic_json_write(t.state_file, state);
  auto journal = installation_journal(t.installed_exe);
  std::error_code ec;
  // Settled means complete, or failed with no back-up left. Nothing then remains to restore, so
  // the journal is deleted rather than rewritten.
  bool settled = phase == UpdatePhase::complete || (phase == UpdatePhase::failed && !fs::exists(t.backup, ec));
  // When the state file is itself the journal, as in recovery from the journal, the write above
  // already covers it.
  if (journal != t.state_file) {
    // Nothing left to put back: the installation has no open transaction.
    if (settled) {
      fs::remove(journal, ec);
    } else if (phase != UpdatePhase::preparing) {
      atomic_json_write(journal, state);
    }
  }
  // The observer is told only after both files are on disk.
  if (callbacks && callbacks->on_persisted) callbacks->on_persisted(phase);
}

void rename_durably(const fs::path& from, const fs::path& to) {
  fs::rename(from, to);
  platform::fsync_directory(to.parent_path());
}

void copy_and_fsync(const fs::path& source, const fs::path& target) {
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  // The data is synced before permissions and modification time are copied. The caller's rename is
  // what makes the file visible under its final name.
  platform::fsync_file(target);
  fs::permissions(target, fs::status(source).permissions(), fs::perm_options::replace);
  fs::last_write_time(target, fs::last_write_time(source));
}

bool present(const fs::path& p) {
  std::error_code ec;
  // symlink_status reports the link itself, so a dangling symlink still counts as present.
  return fs::exists(fs::symlink_status(p, ec));
}

// The failure of the termination request, when there was one; throws when
// the process would not exit.
std::optional<std::string> stop_launched_process(const UpdateTransaction& t, std::optional<int> pid,
                                                 const ProcessCallbacks& cb) {
  // No pid, for example when launch_new returned none, means there is nothing to stop.
  if (!pid) return std::nullopt;
  std::optional<std::string> termination_failure;
  try {
    // A failed termination request is only recorded, because the process may still exit by itself
    // within the wait below.
    cb.terminate_process(*pid);
  } catch (const std::exception& e) {
    termination_failure = e.what();
  }
  try {
    // A process still running at process_exit_timeout becomes UpdateError. run_replacement catches
    // that type to give up without rolling back.
    wait_for_parent_exit(*pid, t.process_exit_timeout, cb.is_process_running);
  } catch (const ReplacementFailed&) {
    std::string text = "new process " + std::to_string(*pid) + " did not exit before rollback";
    if (termination_failure) text += "; termination failed: " + *termination_failure;
    throw UpdateError(text);
  }
  return termination_failure;
}

bool needs_recovery(UpdatePhase phase, const fs::path& backup) {
  // From backing_up to rolling_back the install may be half done. failed needs recovery only while
  // a back-up remains, as when stopping the new process failed. Every other phase needs none.
  switch (phase) {
    case UpdatePhase::backing_up:
    case UpdatePhase::replacing:
    case UpdatePhase::starting:
    case UpdatePhase::health_wait:
    case UpdatePhase::rolling_back:
      return true;
    case UpdatePhase::failed:
      return present(backup);
    default:
      return false;
  }
}

struct StoredState {
  UpdatePhase phase;
  std::optional<int> new_pid;
  std::optional<unsigned long long> new_pid_start;
};

StoredState read_state(const fs::path& state_file) {
  try {
    auto j = json::parse(core::read_file(state_file));
    auto phase = j.is_object() && j.contains("phase") && j["phase"].is_string()
                     ? phase_from_value(j["phase"].get<std::string>())
                     : std::nullopt;
    if (!phase) throw std::runtime_error("unknown phase");
    StoredState out{*phase, std::nullopt, std::nullopt};
    // new_pid is kept only when both the pid and its start ticks are stored with the expected
    // integer types; otherwise neither is kept.
    if (j.contains("new_pid") && j["new_pid"].is_number_integer() && j.contains("new_pid_start") &&
        j["new_pid_start"].is_number_unsigned()) {
      out.new_pid = j["new_pid"].get<int>();
      out.new_pid_start = j["new_pid_start"].get<unsigned long long>();
    }
    return out;
  } catch (const std::exception& e) {
    // Any parse, type or phase problem becomes one UpdateError, so recovery stops instead of
    // guessing the phase.
    throw UpdateError(std::string("transaction state is unreadable: ") + e.what());
  }
}

// A new version a crashed run started may still run from the executable the
// recovery is about to replace: it is stopped first, and only the very
// process recorded (same pid, same start time) is ever signalled.
void stop_recorded_process(const UpdateTransaction& t, const StoredState& state) {
  if (!state.new_pid || !platform::process_running(*state.new_pid)) return;
  // Different start ticks mean the pid now belongs to another process, which is left alone.
  if (platform::process_start_ticks(*state.new_pid) != state.new_pid_start) return;
  try {
    // A failed termination request is ignored here; the wait below decides success.
    platform::terminate_process(*state.new_pid);
  } catch (const std::exception&) {
  }
  if (!platform::wait_process_exit(*state.new_pid,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(t.process_exit_timeout)))
    throw std::runtime_error("new process " + std::to_string(*state.new_pid) + " did not exit");
}

}  // namespace

std::string_view phase_value(UpdatePhase phase) {
  for (const auto& [p, v] : PHASES)
    if (p == phase) return v;
  return "failed";
}

std::optional<UpdatePhase> phase_from_value(std::string_view value) {
  for (const auto& [p, v] : PHASES)
    if (v == value) return p;
  return std::nullopt;
}

fs::path installation_journal(const fs::path& installed_exe) {
  // For example, "/opt/x/app" gives "/opt/x/.app.update.json". The staging and lock paths follow
  // the same pattern as hidden siblings in the executable's folder, so every rename stays within
  // one directory.
  return installed_exe.parent_path() / ("." + installed_exe.filename().string() + ".update.json");
}
fs::path staging_path(const fs::path& installed_exe, const std::string& update_id) {
  return installed_exe.parent_path() / ("." + installed_exe.filename().string() + "." + update_id + ".new");
}
fs::path lock_path(const fs::path& installed_exe) {
  return installed_exe.parent_path() / ("." + installed_exe.filename().string() + ".update.lock");
}

void prepare_full_candidate(const fs::path& downloaded_exe, const fs::path& candidate) {
  if (!present(downloaded_exe)) throw PatchFailed("downloaded executable is missing: " + downloaded_exe.string());
  // The copy goes to ".tmp" first and is then renamed, so `candidate` never appears half written.
  // Any failure removes the temporary and becomes PatchFailed.
  fs::path temporary = candidate;
  temporary += ".tmp";
  std::error_code ec;
  try {
    copy_and_fsync(downloaded_exe, temporary);
    rename_durably(temporary, candidate);
  } catch (const std::exception& e) {
    fs::remove(temporary, ec);
    throw PatchFailed(std::string("could not prepare full candidate: ") + e.what());
  }
  fs::remove(temporary, ec);
}

void wait_for_parent_exit(std::optional<int> pid, Seconds timeout, const std::function<bool(int)>& is_process_running,
                          std::chrono::milliseconds poll_interval) {
  // A pid of 0 is treated like no pid: there is nothing to wait for.
  if (!pid || *pid == 0) return;
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  auto running = is_process_running ? is_process_running : [](int p) { return platform::process_running(p); };
  while (running(*pid)) {
    // The deadline is checked only while the process still runs. A zero timeout with a running
    // parent therefore throws on the first check.
    if (Clock::now() >= deadline) throw ReplacementFailed("parent process " + std::to_string(*pid) + " did not exit");
    std::this_thread::sleep_for(poll_interval);
  }
}

void replace_installed(UpdateTransaction& t, const ProcessCallbacks* observer) {
  if (!present(t.installed_exe))
    throw ReplacementFailed("installed executable is missing: " + t.installed_exe.string());
  if (!present(t.candidate)) throw ReplacementFailed("candidate executable is missing: " + t.candidate.string());
  // An existing back-up is never overwritten, since it may be the only good copy left by an
  // earlier failed run.
  if (present(t.backup))
    throw ReplacementFailed("backup already exists and will not be overwritten: " + t.backup.string());
  auto check_digest = [&](const fs::path& file) {
    if (!t.expected_candidate_sha256) return;
    auto actual = sha256_of(file);
    // Only the expected side is lowercased before comparing, so an upper-case digest in the
    // transaction still matches.
    if (actual != core::to_lower_ascii(*t.expected_candidate_sha256))
      throw ReplacementFailed("candidate SHA256 mismatch: expected " + *t.expected_candidate_sha256 + ", got " +
                              actual);
  };
  // This early check fails before any phase is persisted or any file is copied.
  check_digest(t.candidate);
  auto staging = staging_path(t.installed_exe, t.update_id);
  std::error_code ec;
  try {
    // backing_up is recorded before any file moves, so a crash from here on is seen by
    // needs_recovery.
    persist(t, UpdatePhase::backing_up, t.error, observer);
    copy_and_fsync(t.candidate, staging);
    // The digest that counts is that of the copy about to be installed: the
    // candidate could change between the check above and the copy.
    check_digest(staging);
    // A patched candidate comes out of xdelta3 without the execute bits.
    fs::permissions(staging, fs::perms(0755), fs::perm_options::replace);
    // From this rename on, the old executable exists only as the back-up. replacing is recorded
    // right after.
    rename_durably(t.installed_exe, t.backup);
    persist(t, UpdatePhase::replacing, t.error, observer);
    try {
      rename_durably(staging, t.installed_exe);
    } catch (const std::exception& e) {
      // A failed move-in puts the back-up straight back, so the installed path is not left empty.
      // If that restore itself throws, the generic handler below tries once more.
      rename_durably(t.backup, t.installed_exe);
      throw ReplacementFailed(std::string("candidate replacement failed: ") + e.what());
    }
  } catch (const ReplacementFailed&) {
    // ReplacementFailed arrives either from the staging digest check, before anything moved, or
    // after the back-up was already restored. Only the staging copy is cleaned up.
    fs::remove(staging, ec);
    throw;
  } catch (const std::exception& e) {
    fs::remove(staging, ec);
    // For other errors (copy, permissions, persisting, the back-up rename) the back-up is moved
    // back only when the installed path is empty.
    if (present(t.backup) && !present(t.installed_exe)) {
      try {
        rename_durably(t.backup, t.installed_exe);
      } catch (const std::exception& restore) {
        throw ReplacementFailed(std::string("replacement failed (") + e.what() + "); backup restore failed (" +
                                restore.what() + ")");
      }
    }
    throw ReplacementFailed(std::string("replacement failed: ") + e.what());
  }
  fs::remove(staging, ec);
}

json wait_for_health(const fs::path& health_file, const std::string& update_id, const std::string& version,
                     Seconds timeout) {
  // reason always holds the latest problem seen, and it is what the deadline reports.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  std::string reason = "health file was not created";
  while (true) {
    if (auto text = core::try_read_file(health_file)) {
      try {
        auto j = json::parse(*text);
        if (!j.is_object()) {
          reason = "health payload is not an object";
        } else if (core::text_member(j, "update_id") != update_id || !j["update_id"].is_string()) {
          reason = "health update_id mismatch";
        } else if (core::text_member(j, "version") != version || !j["version"].is_string()) {
          reason = "health version mismatch";
        } else if (!j.contains("healthy") || j["healthy"] != json(true)) {
          reason = "health flag is not true";
        } else {
          return j;
        }
      } catch (const std::exception& e) {
        reason = std::string("health file is unreadable: ") + e.what();
      }
    } else {
      // Nothing read: reason separates a file that exists but cannot be read from one not yet
      // written.
      reason = present(health_file) ? "health file is unreadable: cannot be read" : "health file was not created";
    }
    // The deadline is checked after each attempt, so even a zero timeout reads the file once.
    if (Clock::now() >= deadline) throw HealthCheckFailed(reason);
    std::this_thread::sleep_for(UPDATE_POLL_INTERVAL);
  }
}

void rollback(UpdateTransaction& t, const LaunchOld& launch_old) { rollback_observed(t, launch_old, nullptr); }

void rollback_observed(UpdateTransaction& t, const LaunchOld& launch_old, const ProcessCallbacks* observer) {
  // rolling_back is recorded first, so a crash partway through is recovered at the next start.
  persist(t, UpdatePhase::rolling_back, t.error, observer);
  if (!present(t.backup)) {
    // With no back-up there is nothing to restore; the installed file is left as it is.
    persist(t, UpdatePhase::failed, "rollback backup is missing", observer);
    throw ReplacementFailed("rollback backup is missing");
  }
  try {
    rename_durably(t.backup, t.installed_exe);
    launch_old(t.installed_exe);
    // Even a successful rollback ends as failed, since the update did not happen. With the back-up
    // gone, persist treats the state as settled and deletes the journal.
    persist(t, UpdatePhase::failed, t.error, observer);
  } catch (const std::exception& e) {
    std::string text = std::string("rollback failed: ") + e.what();
    persist(t, UpdatePhase::failed, text);
    throw ReplacementFailed(text);
  }
}

bool recover_interrupted(UpdateTransaction& t, const LaunchOld& launch_old) {
  // No state file means this job never started a transaction, so there is nothing to recover.
  if (!present(t.state_file)) return false;
  auto state = read_state(t.state_file);
  auto phase = state.phase;
  if (phase == UpdatePhase::complete && present(t.backup)) {
    // A crash between recording completion and removing the back-up: the new
    // version is installed and healthy, and a stale back-up would only block
    // every later run of this job.
    std::error_code ec;
    // A back-up left after completion is deleted here, so a complete phase still needs no recovery
    // below.
    fs::remove(t.backup, ec);
  }
  // For example, replacing or health_wait leads to recovery, failed does only while a back-up
  // exists, and preparing never does.
  if (!needs_recovery(phase, t.backup)) return false;
  std::string error = "interrupted update recovered from phase " + std::string(phase_value(phase));
  t.error = error;
  if (present(t.backup)) {
    try {
      // The recorded new process is stopped before its executable is overwritten. The back-up is
      // then restored and the old version relaunched.
      stop_recorded_process(t, state);
      rename_durably(t.backup, t.installed_exe);
      launch_old(t.installed_exe);
    } catch (const std::exception& e) {
      persist(t, UpdatePhase::failed, error + "; recovery failed: " + e.what());
      throw ReplacementFailed(std::string("interrupted update recovery failed: ") + e.what());
    }
  } else if (!present(t.installed_exe)) {
    persist(t, UpdatePhase::failed, error + "; installed executable and backup are missing");
    throw ReplacementFailed("interrupted update cannot be recovered: installed executable and backup are missing");
  } else {
    try {
      launch_old(t.installed_exe);
    } catch (const std::exception& e) {
      persist(t, UpdatePhase::failed, error + "; recovery launch failed: " + e.what());
      throw ReplacementFailed(std::string("interrupted update recovery launch failed: ") + e.what());
    }
  }
  // Recovery ends as failed. True tells the caller a transaction was recovered rather than that an
  // update was made.
  persist(t, UpdatePhase::failed, error);
  return true;
}

namespace {

// The installation's journal names a transaction (of another job, or of this
// one whose state file went missing) that never settled.
bool recover_journal_locked(const fs::path& installed_exe, const LaunchOld& launch_old) {
  // The caller must hold the installation lock. recover_from_journal and run_replacement both take
  // it before calling.
  auto journal = installation_journal(installed_exe);
  auto text = core::try_read_file(journal);
  if (!text) return false;
  // Only the fields recovery needs are read; the timeouts keep the values of a default-constructed
  // UpdateTransaction.
  UpdateTransaction t;
  try {
    auto j = json::parse(*text);
    t.update_id = j.at("update_id").get<std::string>();
    t.version = j.at("version").get<std::string>();
    t.backup = j.at("backup").get<std::string>();
    t.candidate = j.at("candidate").get<std::string>();
    t.health_file = j.at("health_file").get<std::string>();
  } catch (const std::exception& e) {
    throw UpdateError(std::string("transaction state is unreadable: ") + e.what());
  }
  // Only a back-up beside this very executable is ever moved over it.
  if (t.backup.parent_path() != installed_exe.parent_path())
    throw UpdateError("transaction state is unreadable: backup");
  t.installed_exe = installed_exe;
  // With the journal as the state file, persist writes it directly and does not mirror it a second
  // time.
  t.state_file = journal;
  bool recovered = recover_interrupted(t, launch_old);
  std::error_code ec;
  // The journal is kept only while a back-up remains to restore.
  if (!present(t.backup)) fs::remove(journal, ec);
  return recovered;
}

}  // namespace

bool recover_from_journal(const fs::path& installed_exe, const LaunchOld& launch_old) {
  // The lock is held until this function returns, covering the whole recovery.
  auto lock = platform::FileLock::try_lock(lock_path(installed_exe));
  if (!lock) throw ReplacementFailed("an update is already in progress for " + installed_exe.string());
  return recover_journal_locked(installed_exe, launch_old);
}

void run_replacement(UpdateTransaction& t, ProcessCallbacks cb) {
  // Missing callbacks fall back to the platform calls, so the rest of the function can invoke them
  // unconditionally.
  if (!cb.terminate_process) cb.terminate_process = [](int pid) { platform::terminate_process(pid); };
  if (!cb.is_process_running) cb.is_process_running = [](int pid) { return platform::process_running(pid); };
  std::optional<platform::FileLock> lock;
  try {
    // A try_lock that throws, such as when the lock file cannot be created, becomes
    // ReplacementFailed. An empty result means the lock is already held.
    lock = platform::FileLock::try_lock(lock_path(t.installed_exe));
  } catch (const std::exception& e) {
    throw ReplacementFailed(e.what());
  }
  if (!lock) throw ReplacementFailed("an update is already in progress for " + t.installed_exe.string());
  try {
    // This job's own state is checked first. The journal is consulted only when it is a different
    // file and nothing was recovered.
    bool recovered = recover_interrupted(t, cb.launch_old);
    if (!recovered && installation_journal(t.installed_exe) != t.state_file)
      recovered = recover_journal_locked(t.installed_exe, cb.launch_old);
    // Recovery has restored and relaunched the old version, so this attempt stops and the caller
    // must start again.
    if (recovered) throw ReplacementFailed("an interrupted update was recovered; retry the update");
    // The parent must be gone before its executable is renamed away.
    wait_for_parent_exit(t.parent_pid, t.parent_timeout, cb.is_process_running);
    replace_installed(t, &cb);

    std::optional<int> pid;
    std::optional<std::string> failure;
    bool health_failed = false;
    try {
      persist(t, UpdatePhase::starting, t.error, &cb);
      std::error_code ec;
      // A health file left by an earlier attempt is removed, so only this launch's file can
      // satisfy the wait.
      fs::remove(t.health_file, ec);
      pid = cb.launch_new(t.installed_exe, t.update_id, t.version, t.health_file);
      if (pid) {
        // The pid and its start ticks are stored before health_wait is persisted. If the run
        // crashes during the wait, recovery can then stop exactly this process.
        t.new_pid = *pid;
        t.new_pid_start = platform::process_start_ticks(*pid);
      }
      persist(t, UpdatePhase::health_wait, t.error, &cb);
      wait_for_health(t.health_file, t.update_id, t.version, t.health_timeout);
    } catch (const HealthCheckFailed& e) {
      failure = e.what();
      health_failed = true;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      t.error = *failure;
      std::optional<std::string> termination_failure;
      try {
        termination_failure = stop_launched_process(t, pid, cb);
      } catch (const UpdateError& stop) {
        // The new process may still hold the executable: no rollback now; the
        // back-up stays for the next run of this job to restore.
        persist(t, UpdatePhase::failed, *t.error + "; " + stop.what());
        throw;
      }
      // The termination failure is appended, but rollback still goes ahead because the wait
      // already saw the process exit.
      if (termination_failure) t.error = *t.error + "; failed to terminate new process: " + *termination_failure;
      rollback_observed(t, cb.launch_old, &cb);
      // Only one error can be thrown. A termination failure takes precedence, then a health
      // failure, then a launch failure.
      if (termination_failure) throw ReplacementFailed("failed to terminate new process: " + *termination_failure);
      if (health_failed) throw HealthCheckFailed(*failure);
      throw ReplacementFailed("new executable failed to launch: " + *failure);
    }
    // complete is recorded before the back-up is deleted. A crash in between is handled by
    // recover_interrupted removing the stale back-up.
    persist(t, UpdatePhase::complete, std::nullopt, &cb);
    std::error_code ec;
    fs::remove(t.backup, ec);
  } catch (const std::exception& e) {
    // An error not yet recorded marks the state failed. If that write itself fails, it is
    // swallowed so the original error still propagates.
    if (t.phase != UpdatePhase::complete && t.phase != UpdatePhase::failed) {
      try {
        persist(t, UpdatePhase::failed, e.what());
      } catch (const std::exception&) {
      }
    }
    // Errors of UpdateError's kind are rethrown as they are. Any other error, such as a filesystem
    // error, becomes ReplacementFailed.
    if (dynamic_cast<const UpdateError*>(&e)) throw;
    throw ReplacementFailed(e.what());
  }
}

}  // namespace lumidrel::update_engine
