#pragma once
// The records of the shared task state and the maps that hold them. The page
// reads every record through its one JSON projection (to_json below), so the
// field names here are the names the page sees.
//
// Every field that a record may lack is optional and left out of the
// projection when unset. Times are epoch seconds with a fraction, durations
// whole seconds, percentages -1 (indeterminate) or 0..100 with one decimal.
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "jobs/thread_safe_dict.hpp"

namespace lumidrel::jobs {

// Raised inside a running task when it sees its cancel flag.
class TaskCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "task cancelled"; }
};

// The account's current cloud task, as the page follows it
// (process_states: account -> record).
struct ProcessState {
  std::optional<std::string> stage;
  std::optional<std::string> message;
  std::optional<double> percent;
  std::optional<double> started_at;
  std::optional<std::string> task_id;
  std::optional<std::string> progress_source;
  std::optional<double> progress_updated_at;  // last realtime percentage
  std::optional<std::string> current_node;
  std::optional<std::string> progress_notice;  // why realtime progress is not used
  std::optional<std::string> net_wss_url;      // never sent to the page
  std::optional<std::int64_t> queue_ahead;
  std::optional<std::int64_t> queue_running_count;
  std::optional<std::int64_t> queue_queued_count;
  std::optional<std::int64_t> queue_total_tasks;
  std::optional<double> cloud_started_at;
  std::optional<double> cloud_finished_at;
  std::optional<std::int64_t> cloud_elapsed_seconds;
  std::optional<double> output_wait_started_at;
  std::optional<std::int64_t> output_wait_seconds;
  std::optional<double> download_started_at;
  std::optional<double> download_finished_at;
  std::optional<std::int64_t> download_elapsed_seconds;
  std::optional<std::int64_t> total_elapsed_seconds;
  std::optional<std::int64_t> elapsed_seconds;
  std::optional<bool> cancel_requested;
  std::optional<std::string> cancel_error;
  std::optional<std::string> batch_filename;  // the batch item this record runs, if any
  std::optional<std::string> batch_id;
  std::optional<std::string> run_token;  // one AI image run
};
// Leaves out net_wss_url: the feed address is ours to use, not the page's.
void to_json(nlohmann::json& j, const ProcessState& s);

// "done", "failed" or "canceled": the stages after which a task's record only
// waits to be read once.
bool is_final_stage(const std::optional<std::string>& stage);

// What a finished cloud task measured; each value only when known.
struct PipelineMetrics {
  std::optional<double> consume_coins;  // RunningHub coins the task used
  std::optional<std::int64_t> cloud_elapsed_seconds;
  std::optional<std::int64_t> output_wait_seconds;
  std::optional<std::int64_t> download_elapsed_seconds;
  std::optional<std::int64_t> total_elapsed_seconds;
};

// One queued file of a batch (process_results: stored upload name -> record).
struct BatchItem {
  std::optional<std::string> account;  // owner; every read and cancel checks it
  std::optional<std::string> batch_id;
  std::optional<std::string> status;  // queued, processing, canceling, done, failed, canceled
  std::optional<std::string> stage;
  std::optional<std::string> message;
  std::optional<double> progress;
  std::optional<std::string> tool;
  std::optional<double> created_at;
  std::optional<std::string> original_name;
  std::optional<std::int64_t> original_size;
  std::optional<std::string> original_url;
  std::optional<double> started_at;
  std::optional<double> finished_at;
  std::optional<std::int64_t> elapsed_seconds;
  std::optional<std::string> progress_source;
  std::optional<std::string> current_node;
  std::optional<std::string> task_id;
  std::optional<bool> cancel_requested;
  std::optional<std::string> cancel_error;
  std::optional<std::string> result_path;  // result file name
  std::optional<std::string> result_url;
  // The pipeline's metrics of a done item. A done item always shows all three,
  // null where the pipeline had none (the local tool has none at all).
  std::optional<double> consume_coins;
  std::optional<std::int64_t> cloud_elapsed_seconds;
  std::optional<std::int64_t> download_elapsed_seconds;
  std::optional<std::string> error;
};
void to_json(nlohmann::json& j, const BatchItem& item);

// "done", "failed" or "canceled".
bool is_final_batch_status(const std::optional<std::string>& status);

// What the batch worker takes from the queue: one stored file and how to run it.
struct BatchQueueItem {
  std::string account;
  std::string filename;  // stored upload name
  std::string tool;
  std::optional<std::string> instance_type;       // only ever "plus"; absent means "default"
  std::optional<double> scale;                    // the local tool's factor
  std::optional<nlohmann::json> workflow_params;  // a cloud tool's parsed parameters, by name
  std::string batch_id;
  std::string original_name;  // the page's name of the file
  std::int64_t original_size = 0;
};
// {account, filename, tool, params: {instance_type?, scale?, workflow_params?,
// _batch_id, _original_name, _original_size}}.
void to_json(nlohmann::json& j, const BatchQueueItem& item);

// A single run of the local upscaler (cartoon_jobs: job id -> record).
struct CartoonJob {
  std::string status;  // processing, completed, failed
  std::optional<double> scale;
  std::optional<int> progress;  // -1 until the first percentage, then 0..100
  std::optional<std::string> progress_source;
  std::optional<std::string> message;
  std::optional<std::string> result_url;
  std::optional<std::string> tool_name;
  std::optional<std::string> error;
};
void to_json(nlohmann::json& j, const CartoonJob& job);

using ProcessStates = ThreadSafeDict<ProcessState>;
using BatchItems = ThreadSafeDict<BatchItem>;
using CartoonJobs = ThreadSafeDict<CartoonJob>;
// Unbounded, first in first out, drained by the one batch worker.
using ProcessQueue = BlockingQueue<BatchQueueItem>;

}  // namespace lumidrel::jobs
