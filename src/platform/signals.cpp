/*
 * Builds the SIGTERM and SIGINT set on each call and uses it both to block those signals per
 * thread and to collect one with sigwait.
 */
#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace lumidrel::platform {

namespace {
sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

void block_termination_signals() {
  const sigset_t set = termination_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_termination_signal() {
  const sigset_t set = termination_signals();
  int sig = 0;
  sigwait(&set, &sig);
  return sig;
}

void on_termination_signal(std::function<void()> on_signal) {
  // sigwait only takes signals that are blocked, so they must already be blocked in this thread;
  // the new thread inherits its creator's mask.
  std::thread([on_signal = std::move(on_signal)] {
    wait_for_termination_signal();
    on_signal();
  }).detach();
}

}  // namespace lumidrel::platform
