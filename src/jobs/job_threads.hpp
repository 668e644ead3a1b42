#pragma once
// The threads that run single local jobs (one picture through the local
// upscaler while the page polls its record).
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace lumidrel::jobs {

// Threads of local jobs. Finished ones are collected as new ones start; the
// owner's end waits for the rest.
class JobThreads {
 public:
  JobThreads() = default;
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;
  ~JobThreads();

  // Runs body on a thread of its own. Throws std::system_error when no
  // thread can be started.
  void start(std::function<void()> body);

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Entry> entries_;
};

}  // namespace lumidrel::jobs
