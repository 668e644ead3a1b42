/*
 * Runs each job body on its own thread, with a shared done flag that the thread raises when the
 * body returns. start first joins and drops finished entries, and the destructor joins the rest
 * while holding the lock.
 */
#include "jobs/job_threads.hpp"

namespace lumidrel::jobs {

JobThreads::~JobThreads() {
  std::lock_guard lk(mu_);
  for (auto& e : entries_) e.thread.join();
}

void JobThreads::start(std::function<void()> body) {
  std::lock_guard lk(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  entries_.push_back({std::thread([body = std::move(body), done] {
                        body();
                        done->store(true);
                      }),
                      done});
}

}  // namespace lumidrel::jobs
