#pragma once
// The admission counter of processing requests. An update restart sets it
// draining, refuses new processing requests, and waits until the work in
// flight has ended before the program is replaced.
#include <mutex>
#include <string_view>
#include <utility>

#include "jobs/records.hpp"

namespace lumidrel::jobs {

class ProcessingAdmission {
 public:
  // False while draining; otherwise counts the request in.
  bool enter_processing_request();
  // Counts one out; never below 0.
  void leave_processing_request();
  int active_processing_requests() const;
  void set_draining(bool draining);
  bool draining() const;

  // Runs fn with the lifecycle lock held. The lock is re-entrant, so fn may
  // call every member above: an update restart sets the drain flag and reads
  // the active count in one step, and no request slips in between.
  template <class F>
  decltype(auto) with_lock(F&& fn) const {
    std::lock_guard lk(mu_);
    return std::forward<F>(fn)();
  }

  // The units of work still running: the requests counted in, plus every
  // process state record, batch item and local job that has not finished.
  // Call with the lock held (inside with_lock). Each map is read from one
  // snapshot; a map that cannot be read counts as empty.
  int active_processing_count_locked(const ProcessStates& states, const BatchItems& results,
                                     const CartoonJobs& cartoon_jobs) const;

 private:
  mutable std::recursive_mutex mu_;
  int active_ = 0;
  bool draining_ = false;
};

// Whether a stage or status names work that has ended (or never started):
// empty, "done", "idle", "failed", "canceled", "cancelled", "complete" or
// "completed", in any case.
bool is_finished_work_state(std::string_view state);

// Counts a request in for the lifetime of the object; entered() tells whether
// it was admitted. Leaving happens however the holder's scope ends.
class AdmissionTicket {
 public:
  explicit AdmissionTicket(ProcessingAdmission& admission)
      : admission_(admission), entered_(admission.enter_processing_request()) {}
  ~AdmissionTicket() {
    if (entered_) admission_.leave_processing_request();
  }
  AdmissionTicket(const AdmissionTicket&) = delete;
  AdmissionTicket& operator=(const AdmissionTicket&) = delete;
  bool entered() const { return entered_; }

 private:
  ProcessingAdmission& admission_;
  bool entered_;
};

}  // namespace lumidrel::jobs
