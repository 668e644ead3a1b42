#pragma once
// Waiting in tests for work that runs on other threads or in other processes.
#include <chrono>
#include <thread>

namespace lumidrel::testing {

// Asks cond every step until it holds or the timeout has passed; the answer
// of one last ask after the deadline counts.
template <class F>
bool eventually(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

}  // namespace lumidrel::testing
