#pragma once
// The program's timings for tests that run RunningHub work against the fake:
// every wait, interval, retry pause and polling period a thousandth of its
// real length, so a task walks through its scripted statuses in milliseconds.
//
// The limits of a RunningHub call are the exception. Scaled they would be
// tens of milliseconds, which a loaded machine or a sanitizer build turns into
// time-outs nobody scripted; they stay seconds long. A test that waits one
// out on purpose (the fake answering later than the limit) passes a shorter
// one, so that wait costs it no more than that.
//
// Header-only: the support library does not link the configuration.
#include <chrono>

#include "config/config.hpp"

namespace lumidrel::testing {

inline config::Timings fast_timings(std::chrono::milliseconds call_limit = std::chrono::seconds(5)) {
  auto t = config::Timings{}.scaled(0.001);
  t.rh_request_timeout = t.rh_long_request_timeout = t.rh_queue_status_timeout = t.rh_download_timeout = call_limit;
  return t;
}

}  // namespace lumidrel::testing
