#pragma once
// The rules for changing local upscaler job records. The job's thread and its
// reader of the upscaler's output write the record while the page reads it;
// every change is one step under the lock of cartoon_jobs.
#include <string>

#include "jobs/records.hpp"

namespace lumidrel::jobs {

// Stores the record of a job that is about to start: "processing", progress -1
// until the upscaler prints its first percentage.
void start_cartoon_job(CartoonJobs& jobs, const std::string& job_id, double scale);

// A percentage line of the upscaler, and the start of the enlargement past the
// model's own factor. Both apply only while the job is "processing": the reader
// may still deliver a line after the job has ended, and a late line must not
// bring the job back, nor create a job that is not there.
bool set_cartoon_progress(CartoonJobs& jobs, const std::string& job_id, int percent);
bool set_cartoon_resizing(CartoonJobs& jobs, const std::string& job_id);

// The endings replace the record as a whole.
void complete_cartoon_job(CartoonJobs& jobs, const std::string& job_id, const std::string& result_url,
                          const std::string& tool_name);
void fail_cartoon_job(CartoonJobs& jobs, const std::string& job_id, const std::string& error);

}  // namespace lumidrel::jobs
