#include "jobs/admission.hpp"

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

}  // namespace lumidrel::jobs
