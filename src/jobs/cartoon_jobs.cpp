/*
 * Keeps the record of each local upscaler job in the cartoon_jobs store, from start through
 * progress to its ending. The start, completion and failure each build a fresh record and store it
 * with set, so nothing from an earlier record survives them. Progress and resizing go through a
 * helper that changes the record only while its status is still "processing", and tells the caller
 * whether it did.
 */
#include "jobs/cartoon_jobs.hpp"

namespace lumidrel::jobs {

namespace {

template <class F>
bool change_while_processing(CartoonJobs& jobs, const std::string& job_id, F&& change) {
  bool applied = false;
  jobs.modify(job_id, [&](CartoonJob& job) {
    // A job that has already completed or failed is left as it is, and the caller gets false.
    if (job.status != "processing") return;
    change(job);
    applied = true;
  });
  return applied;
}

}  // namespace

void start_cartoon_job(CartoonJobs& jobs, const std::string& job_id, double scale) {
  CartoonJob job;
  job.status = "processing";
  job.scale = scale;
  // -1 means no percentage is known yet; set_cartoon_progress replaces it with the upscaler's
  // first figure.
  job.progress = -1;
  job.progress_source = "local";
  job.message = "模型加载中，请稍候...";
  jobs.set(job_id, std::move(job));
}

bool set_cartoon_progress(CartoonJobs& jobs, const std::string& job_id, int percent) {
  return change_while_processing(jobs, job_id, [&](CartoonJob& job) {
    job.progress = percent;
    job.message = "AI 放大中 " + std::to_string(percent) + "%";
  });
}

bool set_cartoon_resizing(CartoonJobs& jobs, const std::string& job_id) {
  return change_while_processing(jobs, job_id, [](CartoonJob& job) {
    job.progress = 96;
    job.message = "后处理缩放中...";
  });
}

void complete_cartoon_job(CartoonJobs& jobs, const std::string& job_id, const std::string& result_url,
                          const std::string& tool_name) {
  CartoonJob job;
  job.status = "completed";
  job.result_url = result_url;
  job.tool_name = tool_name;
  job.progress = 100;
  jobs.set(job_id, std::move(job));
}

void fail_cartoon_job(CartoonJobs& jobs, const std::string& job_id, const std::string& error) {
  CartoonJob job;
  job.status = "failed";
  job.error = error;
  jobs.set(job_id, std::move(job));
}

}  // namespace lumidrel::jobs
