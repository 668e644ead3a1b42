#pragma once
// The processing routes: running a tool on stored images, one at a time (a
// cloud tool runs inside the request; the local tool answers at once with a
// job id) or as a batch for the background worker, and watching, cancelling
// and listing that work.
//
//   POST "/api/process"                       login, rate "process", admission
//   GET  "/api/process_status"                the account's cloud task
//   POST "/api/process_cancel"                cancels it
//   GET  "/api/cartoon_progress?job_id="      a local job
//   GET  "/api/batch_status[?batch_id=]"      the account's batch items and their summary
//   POST "/api/batch_cancel/<path:filename>"  cancels one batch item
//   GET  "/api/process_history[?limit=]"      the account's processing history
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/pipeline.hpp"
#include "jobs/job_manager.hpp"
#include "jobs/progress_handle.hpp"
#include "jobs/records.hpp"
#include "storage/accounts_repository.hpp"
#include "storage/audit_log.hpp"
#include "storage/process_history.hpp"

namespace lumidrel::api {

class ApiApp;

// The workflow parameters of a cloud tool, read from the request's members
// ({} for a tool without any). A refused value throws core::InvalidValueError
// with the tool's message:
//   ultra_upscale      output_long_side 4096 | 6144 | 8192 (default 4096)  "超清放大参数无效"
//   hd_backup          tile_count 2 | 3 | 4 (default 2)                    "高清放大（备用）档位无效"
//   portrait_hd        output_size 2048 (default 2048)                     "人像高清参数无效"
//   old_photo_restore  clarity_scale 1.0 | 1.6 | 3.0 (default 1.6), enhance_restore (boolean,
//                      default false), extra_prompt (text, trimmed, at most 500 characters)
//                                                                          "老照片修复参数无效"
// Whole-number members take a JSON number (a fraction is cut toward zero) or
// text holding a decimal integer; clarity_scale a number or numeric text.
nlohmann::json parse_workflow_params(std::string_view tool, const nlohmann::json& body);

// The run mode: "default" for the local tool whatever was sent; otherwise
// instance_type trimmed and lower-cased ("default" when missing or empty),
// which must be "plus" or "default" (else core::InvalidValueError "运行模式无效").
std::string rh_instance_type_from_request(std::string_view tool, const nlohmann::json& body);

// The local tool's factor from the request: the upscaler's reading of
// `scale` (a whole number from 1 to 16, as a JSON number or text holding
// one), 4 when the request has none; anything else throws
// core::InvalidValueError.
int cartoon_scale_from_request(const nlohmann::json& body);

// The administration server's view of an account's status, stored locally
// when it answers (admin_client's sync before use); nothing when it does not.
using StatusSync = std::function<std::optional<std::string>(const std::string& account)>;

// The local upscaler's single job body, run on a thread of its own; it
// reports only through the job's record in cartoon_jobs and never throws.
using LocalSingleUpscale = std::function<void(
    const std::string& job_id, const std::filesystem::path& input_path, const std::filesystem::path& output_path,
    int scale, const std::string& account, const std::string& tool, const std::string& filename)>;

struct ProcessDeps {
  std::filesystem::path upload_dir;
  std::filesystem::path base_dir;  // where route diagnostics go
  jobs::ProcessStates& process_states;
  jobs::BatchItems& process_results;
  jobs::ProgressHandles& progress_handles;
  jobs::CartoonJobs& cartoon_jobs;
  jobs::ProcessQueue& process_queue;
  jobs::JobManager& job_registry;
  cloud::CloudPipeline& pipeline;
  storage::AccountsRepository accounts;
  storage::ProcessHistory history;
  storage::AuditLog audit;
  StatusSync sync_status_before_use;
  LocalSingleUpscale local_upscale;
};

// Local jobs run on threads the routes own: the application's end waits for
// them, so nothing they use is gone while they run.
void register_process_routes(ApiApp& app, ProcessDeps deps);

}  // namespace lumidrel::api
