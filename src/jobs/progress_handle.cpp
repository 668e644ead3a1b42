#include "jobs/progress_handle.hpp"

namespace lumidrel::jobs {

void RealtimeProgressHandle::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool RealtimeProgressHandle::stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

bool RealtimeProgressHandle::wait_stopped(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return stopped_; });
}

std::shared_ptr<RealtimeProgressHandle> stop_progress_handle(ProgressHandles& handles, const std::string& account) {
  auto handle = handles.pop(account);
  // Stopped outside the map's lock: stopping only raises the listener's flag,
  // and nothing else needs to wait on the map meanwhile.
  if (handle) handle->stop();
  return handle;
}

void install_progress_handle(ProgressHandles& handles, const std::string& account,
                             std::shared_ptr<RealtimeProgressHandle> handle) {
  // The swap is one step under the lock, so two starts for one account
  // cannot both keep a listener.
  auto previous = handles.with_lock([&] {
    auto old = handles.pop(account);
    handles.set(account, std::move(handle));
    return old;
  });
  if (previous) previous->stop();
}

}  // namespace lumidrel::jobs
