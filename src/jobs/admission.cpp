#include "jobs/admission.hpp"

#include <array>
#include <exception>
#include <string>

#include "core/text.hpp"

namespace lumidrel::jobs {

bool ProcessingAdmission::enter_processing_request() {
  std::lock_guard lk(mu_);
  if (draining_) return false;
  ++active_;
  return true;
}

void ProcessingAdmission::leave_processing_request() {
  std::lock_guard lk(mu_);
  if (active_ > 0) --active_;
}

int ProcessingAdmission::active_processing_requests() const {
  std::lock_guard lk(mu_);
  return active_;
}

void ProcessingAdmission::set_draining(bool draining) {
  std::lock_guard lk(mu_);
  draining_ = draining;
}

bool ProcessingAdmission::draining() const {
  std::lock_guard lk(mu_);
  return draining_;
}

bool is_finished_work_state(std::string_view state) {
  static constexpr std::array<std::string_view, 8> finished = {"",         "done",      "idle",     "failed",
                                                               "canceled", "cancelled", "complete", "completed"};
  const std::string lowered = core::to_lower_ascii(state);
  for (auto f : finished)
    if (lowered == f) return true;
  return false;
}

namespace {

// Counts the records of one map that are still at work. A map that cannot
// be copied (memory ran out) must not make the drain wait forever, nor stop
// it with an error: it counts as empty.
template <class Dict, class StateOf>
int count_unfinished(const Dict& dict, StateOf state_of) {
  try {
    int n = 0;
    for (const auto& [key, record] : dict.snapshot())
      if (!is_finished_work_state(state_of(record))) ++n;
    return n;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

int ProcessingAdmission::active_processing_count_locked(const ProcessStates& states, const BatchItems& results,
                                                        const CartoonJobs& cartoon_jobs) const {
  std::lock_guard lk(mu_);
  int n = active_;
  n += count_unfinished(states, [](const ProcessState& s) { return s.stage.value_or(""); });
  // A batch item without a status is one that waits in the queue.
  n += count_unfinished(results, [](const BatchItem& item) { return item.status.value_or("queued"); });
  n += count_unfinished(cartoon_jobs, [](const CartoonJob& job) { return job.status; });
  return n;
}

}  // namespace lumidrel::jobs
