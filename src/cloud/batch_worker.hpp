#pragma once
// The one background worker that drains the batch queue: it runs the queued
// items one at a time, in the order they were queued, and keeps each item's
// batch item record. A failure ends its item ("failed", with the text) and the
// worker goes on with the next; it never stops on its own.
//
// The account's process state record serves one cloud task at a time: while a
// single cloud task of the account is at work, a cloud item of that account
// waits for it rather than taking the record over, which would hide that
// task's progress and take its cancel away. Such an item is held back (its
// card says why) together with the account's later items, which keep their
// order, and the worker goes on with other accounts' items meanwhile: one
// account's long task never stalls everyone's batch.
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cloud/pipeline.hpp"
#include "config/config.hpp"
#include "jobs/process_state.hpp"
#include "jobs/progress_handle.hpp"
#include "jobs/records.hpp"
#include "storage/file_store.hpp"
#include "storage/process_history.hpp"

namespace lumidrel::cloud {

// The local upscaler's batch body: enlarges filepath into output_path at
// `scale`, reporting into the batch item record named progress_key; throws
// jobs::TaskCancelled once that record asks for a cancel, and any failure.
using LocalBatchUpscale =
    std::function<void(const std::filesystem::path& filepath, const std::filesystem::path& output_path, int scale,
                       const std::string& progress_key, const std::string& account)>;

struct BatchWorkerDeps {
  jobs::ProcessQueue& queue;
  jobs::BatchItems& process_results;
  jobs::ProcessStates& process_states;
  jobs::ProgressHandles& progress_handles;
  CloudPipeline& pipeline;
  LocalBatchUpscale local_upscale;
  storage::ProcessHistory history;
  std::filesystem::path upload_dir;
  config::Timings timings;
};

class BatchWorker {
 public:
  explicit BatchWorker(BatchWorkerDeps deps);
  // Stops the worker and waits for it.
  ~BatchWorker();
  BatchWorker(const BatchWorker&) = delete;
  BatchWorker& operator=(const BatchWorker&) = delete;

  // Starts the worker thread; a second call does nothing.
  void start();
  // Asks the worker to end: its wait for the queue ends at once, and the item
  // it runs is called off (it ends "canceled"; a cloud task that is past its
  // submission is left to the service). Returns at once.
  void request_stop();
  // Waits up to the timeout for the worker thread to end; true when it has
  // (or never ran).
  bool wait_stopped(std::chrono::milliseconds timeout);

 private:
  // What an item may do now: be skipped (cancelled while queued), wait for
  // its busy account, or start (a cloud item with the account's record it
  // has taken).
  struct Claim {
    bool skip = false;
    bool busy = false;
    jobs::ProcessStates::Ref record;
  };

  void batch_processor();
  // Starts the oldest held item whose account is free now; false when none is.
  bool run_next_held(std::deque<jobs::BatchQueueItem>& held);
  // Runs a fresh item, or holds it back while its account is busy.
  void start_or_hold(jobs::BatchQueueItem item, std::deque<jobs::BatchQueueItem>& held);
  Claim try_claim(const jobs::BatchQueueItem& item);
  void run_claimed(const jobs::BatchQueueItem& item, const Claim& outcome);
  void run_item(const jobs::BatchQueueItem& item, const jobs::ProcessStates::Ref& claimed);
  bool stopping() const { return stopping_.load(); }

  BatchWorkerDeps deps_;
  storage::FileStore store_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  // The item being run, for request_stop to call off.
  std::mutex current_mu_;
  std::optional<std::string> current_local_item_;

  std::mutex finished_mu_;
  std::condition_variable finished_cv_;
  bool finished_ = false;
};

}  // namespace lumidrel::cloud
