/*
 * Decides which stages end a task and how each record type becomes JSON. Optional fields are
 * written only when they are set. Factors and coin counts go through put_number, so a whole value
 * prints without a fraction. Batch statuses reuse the stage rule, so batch items end on the same
 * three words as process records.
 */
#include "jobs/records.hpp"

#include "core/json_util.hpp"

namespace lumidrel::jobs {

using json = nlohmann::json;

namespace {

template <class T>
void put(json& j, const char* key, const std::optional<T>& value) {
  // An unset optional leaves the key out rather than writing null.
  if (value) j[key] = *value;
}

// Factors and coin counts are whole as a rule; shown as 4, not 4.0.
void put_number(json& j, const char* key, const std::optional<double>& value) {
  if (value) j[key] = core::whole_or_fraction(*value);
}

}  // namespace

bool is_final_stage(const std::optional<std::string>& stage) {
  // Only done, failed and canceled are final; an unset stage and "canceling" both count as still
  // running.
  return stage && (*stage == "done" || *stage == "failed" || *stage == "canceled");
}

// Batch items and process records share this one rule, so a change to is_final_stage changes both.
bool is_final_batch_status(const std::optional<std::string>& status) { return is_final_stage(status); }

void to_json(json& j, const ProcessState& s) {
  // Starting from an empty object means a record with nothing set still serializes as {} rather
  // than null.
  j = json::object();
  put(j, "stage", s.stage);
  put(j, "message", s.message);
  put(j, "percent", s.percent);
  put(j, "started_at", s.started_at);
  put(j, "task_id", s.task_id);
  put(j, "progress_source", s.progress_source);
  put(j, "progress_updated_at", s.progress_updated_at);
  put(j, "current_node", s.current_node);
  put(j, "progress_notice", s.progress_notice);
  put(j, "queue_ahead", s.queue_ahead);
  put(j, "queue_running_count", s.queue_running_count);
  put(j, "queue_queued_count", s.queue_queued_count);
  put(j, "queue_total_tasks", s.queue_total_tasks);
  put(j, "cloud_started_at", s.cloud_started_at);
  put(j, "cloud_finished_at", s.cloud_finished_at);
  put(j, "cloud_elapsed_seconds", s.cloud_elapsed_seconds);
  put(j, "output_wait_started_at", s.output_wait_started_at);
  put(j, "output_wait_seconds", s.output_wait_seconds);
  put(j, "download_started_at", s.download_started_at);
  put(j, "download_finished_at", s.download_finished_at);
  put(j, "download_elapsed_seconds", s.download_elapsed_seconds);
  put(j, "total_elapsed_seconds", s.total_elapsed_seconds);
  put(j, "elapsed_seconds", s.elapsed_seconds);
  put(j, "cancel_requested", s.cancel_requested);
  put(j, "cancel_error", s.cancel_error);
  put(j, "batch_filename", s.batch_filename);
  put(j, "batch_id", s.batch_id);
  put(j, "run_token", s.run_token);
}

void to_json(json& j, const BatchItem& item) {
  j = json::object();
  put(j, "account", item.account);
  put(j, "batch_id", item.batch_id);
  put(j, "status", item.status);
  put(j, "stage", item.stage);
  put(j, "message", item.message);
  put(j, "progress", item.progress);
  put(j, "tool", item.tool);
  put(j, "created_at", item.created_at);
  put(j, "original_name", item.original_name);
  put(j, "original_size", item.original_size);
  put(j, "original_url", item.original_url);
  put(j, "started_at", item.started_at);
  put(j, "finished_at", item.finished_at);
  put(j, "elapsed_seconds", item.elapsed_seconds);
  put(j, "progress_source", item.progress_source);
  put(j, "current_node", item.current_node);
  put(j, "task_id", item.task_id);
  put(j, "cancel_requested", item.cancel_requested);
  put(j, "cancel_error", item.cancel_error);
  put(j, "result_path", item.result_path);
  put(j, "result_url", item.result_url);
  put_number(j, "consume_coins", item.consume_coins);
  put(j, "cloud_elapsed_seconds", item.cloud_elapsed_seconds);
  put(j, "download_elapsed_seconds", item.download_elapsed_seconds);
  // A done item always carries these three result keys, null when unknown; other statuses omit
  // them when unset.
  if (item.status == "done") {
    for (const char* key : {"consume_coins", "cloud_elapsed_seconds", "download_elapsed_seconds"})
      if (!j.contains(key)) j[key] = nullptr;
  }
  put(j, "error", item.error);
}

void to_json(json& j, const BatchQueueItem& item) {
  // The optional settings go into params along with underscore-prefixed batch keys, which are
  // always written.
  json params = json::object();
  put(params, "instance_type", item.instance_type);
  put_number(params, "scale", item.scale);
  put(params, "workflow_params", item.workflow_params);
  params["_batch_id"] = item.batch_id;
  params["_original_name"] = item.original_name;
  params["_original_size"] = item.original_size;
  j = {{"account", item.account}, {"filename", item.filename}, {"tool", item.tool}, {"params", std::move(params)}};
}

void to_json(json& j, const CartoonJob& job) {
  // status is always written; every other cartoon field appears only when the record sets it.
  j = {{"status", job.status}};
  // For example, a scale of 4.0 is written as 4, while 1.5 stays 1.5.
  put_number(j, "scale", job.scale);
  put(j, "progress", job.progress);
  put(j, "progress_source", job.progress_source);
  put(j, "message", job.message);
  put(j, "result_url", job.result_url);
  put(j, "tool_name", job.tool_name);
  put(j, "error", job.error);
}

}  // namespace lumidrel::jobs
