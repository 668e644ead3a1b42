#pragma once
// The local illustration upscaler: the upscayl-bin program with the
// "digital-art-4x" model, run as a child process on this machine. It serves a
// single job started by the process route, which reports into its record in
// cartoon_jobs, and a batch item run by the batch worker, which reports into
// the item's record in process_results and can be cancelled.
//
// The program runs the model at min(scale, 4); a larger factor enlarges the
// model's result afterwards with Lanczos. Its progress comes from its error
// output ("45.67%" lines); every other line is kept for a failure message.
//
// Failures are LocalUpscaleError with the text for the user; a refused factor
// or result size is core::InvalidValueError.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "core/errors.hpp"
#include "jobs/records.hpp"
#include "storage/audit_log.hpp"
#include "storage/process_history.hpp"

namespace lumidrel::cloud {

class LocalUpscaleError : public core::AppError {
 public:
  explicit LocalUpscaleError(std::string message, core::ErrorKind kind = core::ErrorKind::UpstreamFailure)
      : AppError(kind, std::move(message)) {}
};

struct CartoonUpscalerPaths {
  std::filesystem::path program;
  std::filesystem::path model_dir;
  std::string model_name;
};

// The first complete "local_upscaler" folder (program and both model files)
// of: the resource directory, the base directory, its parent, its
// grandparent. Without one, the default under the base directory, whose
// launch then fails with the launch error.
CartoonUpscalerPaths resolve_cartoon_upscaler_paths(const config::Paths& paths);

// The factor of a local request as the page sent it: a whole number from 1
// to 16, as a JSON number ("4", "4.0") or as text holding a decimal integer.
// Anything else throws core::InvalidValueError. The route passes the member
// when the request has one; missing means LOCAL_UPSCALE_DEFAULT_SCALE.
int validate_cartoon_scale(const nlohmann::json& scale);

// The final width and height of a width × height source at `scale`, refused
// with core::InvalidValueError when it would pass the pixel cap
// (imaging::DEFAULT_MAX_PIXELS, the limit the image layer reads with) or
// `scale` is out of range. The route checks a stored source with it before
// queueing; the enlargement checks again before it resizes.
std::pair<std::int64_t, std::int64_t> cartoon_result_size(std::int64_t width, std::int64_t height, int scale);

// The progress in a line of the program's error output: a decimal number
// followed by "%", white space allowed around both; its integer part
// (at most 100). nullopt for any other line.
std::optional<int> upscaler_progress_percent(std::string_view line);

// Enlarges the model's result in place, from (w ÷ 4) × scale by (h ÷ 4) ×
// scale pixels (each rounded down before multiplying), with Lanczos, and
// writes it again as PNG.
void enlarge_model_result(const std::filesystem::path& output_path, int scale);

class LocalUpscaler {
 public:
  LocalUpscaler(config::Paths paths, config::Timings timings, jobs::CartoonJobs& cartoon_jobs,
                jobs::BatchItems& process_results, storage::ProcessHistory history, storage::AuditLog audit);

  // The single job body, on a thread of its own: reports only through the
  // job's record, which the route created ("processing"), and ends it
  // "completed" (after the history row and the audit entry) or "failed".
  // Never throws. Cannot be cancelled; the time limit ends a stuck run.
  void run_cartoon_upscale(const std::string& job_id, const std::filesystem::path& input_path,
                           const std::filesystem::path& output_path, int scale, const std::string& account,
                           const std::string& tool, const std::string& filename);

  // The batch body, on the batch worker: percentages go into the batch item
  // record named by progress_key. Looks at the record's cancel flag every
  // local_upscale_cancel_check and then kills the program and throws
  // jobs::TaskCancelled; any failure throws. The history row and the final
  // record are the worker's.
  void batch_cartoon_upscale(const std::filesystem::path& filepath, const std::filesystem::path& output_path, int scale,
                             const std::string& progress_key, const std::string& account);

 private:
  config::Paths paths_;
  config::Timings timings_;
  jobs::CartoonJobs& cartoon_jobs_;
  jobs::BatchItems& process_results_;
  storage::ProcessHistory history_;
  storage::AuditLog audit_;
};

}  // namespace lumidrel::cloud
