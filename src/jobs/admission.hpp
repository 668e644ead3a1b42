#pragma once
// The admission counter of processing requests. An update restart sets it
// draining, refuses new processing requests, and waits until the ones in flight
// have left before the program is replaced.
#include <mutex>

namespace lumidrel::jobs {

class ProcessingAdmission {
 public:
  // False while draining; otherwise counts the request in.
  bool enter_processing_request();
  void leave_processing_request();
  int active_processing_requests() const;
  void set_draining(bool draining);
  bool draining() const;

 private:
  mutable std::mutex mu_;
  int active_ = 0;
  bool draining_ = false;
};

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
