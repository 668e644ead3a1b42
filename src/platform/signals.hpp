#pragma once
// Termination requests (SIGTERM, SIGINT) are taken by a thread that waits for
// them, so no handler ever runs in signal context and whatever the request
// should do may lock, allocate and talk to other threads.
#include <functional>

namespace lumidrel::platform {

// Blocks the termination signals in the calling thread. Threads inherit the
// mask, so call it before any thread starts: then no thread but the waiting
// one is ever interrupted by them.
void block_termination_signals();

// Waits for a blocked termination signal; returns its number.
int wait_for_termination_signal();

// Calls on_signal once, on a detached thread of its own, when a blocked
// termination signal arrives.
void on_termination_signal(std::function<void()> on_signal);

}  // namespace lumidrel::platform
