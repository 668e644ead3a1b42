#include "jobs/thread_safe_dict.hpp"

namespace lumidrel::jobs {

std::shared_ptr<ProgressHandle> stop_progress_handle(ProgressHandles& handles, const std::string& account) {
  auto handle = handles.pop(account);
  // Stopped outside the map's lock: stopping only raises the listener's flag,
  // and nothing else needs to wait on the map meanwhile.
  if (handle) handle->stop();
  return handle;
}

}  // namespace lumidrel::jobs
