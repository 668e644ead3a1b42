#pragma once
// Collecting the cloud tasks a stopped run left behind. RunningHub goes on
// running (and charging for) a task whose program stopped; at the next start
// each task kept among the pending cloud tasks is followed in the background
// by the same task follower as a live run, its result downloaded and written
// to the history as a normal completion, or its failure recorded. The rows
// then say what became of each task, for the page to tell the user.
//
// The follower used here keeps records of its own: a recovered task never
// writes into the progress or cancel state of the account's live tasks.
#include <atomic>
#include <memory>
#include <string>

#include "cloud/runninghub_client.hpp"
#include "config/config.hpp"
#include "jobs/job_threads.hpp"
#include "jobs/records.hpp"
#include "storage/pending_cloud_tasks.hpp"
#include "storage/process_history.hpp"

namespace lumidrel::cloud {

class RhTaskFollower;

class CloudTaskRecovery {
 public:
  CloudTaskRecovery(RunningHubApi& api, storage::PendingCloudTasks ledger, storage::ProcessHistory history,
                    std::filesystem::path upload_dir, std::string rh_base, config::Timings timings);
  ~CloudTaskRecovery();
  CloudTaskRecovery(const CloudTaskRecovery&) = delete;
  CloudTaskRecovery& operator=(const CloudTaskRecovery&) = delete;

  // Starts following every unfinished task, each on a thread of its own;
  // answers how many. A database that cannot be read starts none.
  std::size_t start();
  // Asks every follower to let go (its task stays kept for the next start).
  void request_stop() { stopping_ = true; }

 private:
  void recover(const storage::PendingCloudTask& task);

  RunningHubApi& api_;
  storage::PendingCloudTasks ledger_;
  storage::ProcessHistory history_;
  // Records no live task shares.
  jobs::ProcessStates states_;
  jobs::BatchItems items_;
  std::unique_ptr<RhTaskFollower> follower_;
  std::atomic<bool> stopping_{false};
  jobs::JobThreads threads_;  // last: joined first, while everything the threads use is still here
};

}  // namespace lumidrel::cloud
