#pragma once
// The process and file-system operations the updater needs, in their Linux
// forms: a process probe that never counts a zombie as running, a wait for a
// process's end (pidfd where the kernel has it), starting a program in a
// session of its own (optionally as another user), an advisory whole-file
// lock and the folder sync that makes a rename durable.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumidrel::platform {

// Whether the process exists and has not ended. A child of ours that ended
// is reaped here; a zombie (ended, not yet reaped by its parent) does not run.
bool process_running(int pid);
// Waits until the process has ended or the time is up; true when it ended.
bool wait_process_exit(int pid, std::chrono::milliseconds timeout);
// When the process started, in clock ticks since boot (/proc/<pid>/stat):
// with the pid it names one process for good, as a pid alone does not once
// the process has ended and the number is given out again.
std::optional<unsigned long long> process_start_ticks(int pid);
// SIGTERM; throws std::system_error when it cannot be sent (a process that is
// already gone counts as done).
void terminate_process(int pid);

struct UserIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Starts executable with args (no shell) in a new session, its standard
// streams on /dev/null, and returns its pid. With `as_user`, the child drops
// to that user's ids (and that user's groups) before exec: a program run
// with more rights starts the client with the user's own. Throws
// std::system_error when it cannot start (exec failures included).
// `extra_env` is added to (or replaces in) a copy of our environment.
int launch_detached(const std::filesystem::path& executable, const std::vector<std::string>& args,
                    const std::optional<UserIdentity>& as_user = std::nullopt,
                    const std::map<std::string, std::string>& extra_env = {});

// Runs executable with args and waits for it; its exit code, or 128 + the
// signal that ended it. Throws std::system_error when it cannot start.
int run_and_wait(const std::filesystem::path& executable, const std::vector<std::string>& args);

// An exclusive advisory lock (flock) on a file, held while the object lives.
class FileLock {
 public:
  // Opens (creating) the file and takes the lock without waiting; nullopt
  // when another holder has it. A new, empty file gets one zero byte,
  // synced. Throws std::system_error on other failures.
  static std::optional<FileLock> try_lock(const std::filesystem::path& path);
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// Syncs a folder, so that renames inside it survive a power cut. Throws
// std::system_error.
void fsync_directory(const std::filesystem::path& folder);
// Syncs a file's contents. Throws std::system_error.
void fsync_file(const std::filesystem::path& file);

// Whether the folder's owner is `uid` and neither its group nor others have
// any access (mode 0700 or stricter), without following a final symbolic
// link. False for anything that is no folder.
bool is_private_folder(const std::filesystem::path& folder, uid_t uid);

// Our real user id; the invoking user's when run through pkexec (its
// PKEXEC_UID), which the updater needs to find that user's folders and to
// start the client with that user's rights.
UserIdentity invoking_user();

}  // namespace lumidrel::platform
