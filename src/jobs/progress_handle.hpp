#pragma once
// The handle of an account's realtime progress listener, and the map that
// holds at most one per account.
//
// The listener's thread is detached (it must not keep the program alive at
// exit), so the handle carries only what the rest of the program needs: the
// task it listens for and its stop flag.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "jobs/thread_safe_dict.hpp"

namespace lumidrel::jobs {

class RealtimeProgressHandle {
 public:
  explicit RealtimeProgressHandle(std::string task_id) : task_id_(std::move(task_id)) {}
  RealtimeProgressHandle(const RealtimeProgressHandle&) = delete;
  RealtimeProgressHandle& operator=(const RealtimeProgressHandle&) = delete;

  const std::string& task_id() const { return task_id_; }
  // Raises the flag, once and for good; safe from any thread. The listener
  // notices it at its next check.
  void stop();
  bool stopped() const;
  // Waits up to the timeout for the flag; true when it is up. The listener's
  // pauses between reconnects use this, so a stop ends them at once.
  bool wait_stopped(std::chrono::milliseconds timeout) const;

 private:
  const std::string task_id_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

// account -> the account's running listener.
using ProgressHandles = ThreadSafeDict<RealtimeProgressHandle>;

// Removes the account's handle and stops it; returns it, or null when there was none.
std::shared_ptr<RealtimeProgressHandle> stop_progress_handle(ProgressHandles& handles, const std::string& account);
// Makes the handle the account's one listener, stopping the one it replaces:
// two listeners of one account would write the same record.
void install_progress_handle(ProgressHandles& handles, const std::string& account,
                             std::shared_ptr<RealtimeProgressHandle> handle);

}  // namespace lumidrel::jobs
