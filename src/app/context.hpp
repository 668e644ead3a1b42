#pragma once
// The application context: everything start-up resolves and builds once, handed
// to each unit as it needs it. No unit keeps mutable globals of its own.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin_client/admin_session.hpp"
#include "admin_client/image_generation_client.hpp"
#include "api/frame/app.hpp"
#include "api/frame/rate_limiter.hpp"
#include "cloud/ai_image.hpp"
#include "cloud/batch_worker.hpp"
#include "cloud/local_upscaler.hpp"
#include "cloud/pipeline.hpp"
#include "cloud/realtime_feed.hpp"
#include "cloud/rh_key_vault.hpp"
#include "cloud/runninghub_client.hpp"
#include "cloud/task_polling.hpp"
#include "cloud/task_recovery.hpp"
#include "config/config.hpp"
#include "desktop/client_settings.hpp"
#include "desktop/external_editors.hpp"
#include "jobs/admission.hpp"
#include "jobs/job_manager.hpp"
#include "jobs/progress_handle.hpp"
#include "jobs/records.hpp"
#include "security/fernet.hpp"
#include "security/integrity.hpp"
#include "security/server_config.hpp"
#include "storage/audit_log.hpp"
#include "storage/database.hpp"

namespace lumidrel::app {

struct AppContext {
  config::Paths paths;
  config::Settings settings;
  config::AdminAddress admin_server_url;
  config::Timings timings;
  platform::EnvLookup env;
  std::optional<security::Fernet> fernet;  // the local key
  std::unique_ptr<security::ServerConfig> server_config;
  storage::Database db;
  storage::AuditLog audit;
  storage::PendingCloudTasks pending_tasks;  // cloud tasks submitted and not yet seen to end
  std::string session_secret;                // 64 hexadecimal characters, persisted encrypted

  // State shared by request threads and workers, one instance each, handed to
  // every unit that needs it. Records change only through the rules of
  // src/jobs, which take process_states before process_results.
  jobs::ProcessStates process_states;              // account -> process state record
  jobs::BatchItems process_results;                // stored upload name -> batch item record
  jobs::ProgressHandles process_progress_handles;  // account -> realtime listener
  jobs::CartoonJobs cartoon_jobs;                  // job id -> local job record
  jobs::ProcessQueue process_queue;                // batch queue items, first in first out
  jobs::JobManager job_registry;                   // job id -> registered job
  jobs::ProcessingAdmission admission;             // processing requests in flight; drained before an update

  // The administration server session and reachability, shared by every route.
  std::unique_ptr<admin_client::AdminClient> admin;
  // The image-generation service, under that session; one connection pool
  // and one memory of the edge grants handed to the page.
  std::unique_ptr<admin_client::ImageGenerationClient> image_generation;

  // The users' RunningHub keys, and the client that calls RunningHub with them.
  std::unique_ptr<desktop::EditorPathCache> editors;  // remembered editor paths of this process
  std::unique_ptr<cloud::RhKeyVault> rh_keys;
  std::unique_ptr<cloud::RunningHubApi> runninghub;
  // Cloud tasks from submission to result, for single requests and the batch
  // worker alike. The worker is built here and started only by the server
  // role, before it serves.
  std::unique_ptr<cloud::RhTaskFollower> rh_follower;
  std::unique_ptr<cloud::RhRealtimeProgress> realtime;  // the feeds of running tasks
  std::unique_ptr<cloud::CloudPipeline> pipeline;
  // RunningHub AI image generation, and the reduced sources its previews
  // reuse while the page's sliders move.
  std::unique_ptr<cloud::RhAiImageGenerator> rh_ai_image;
  std::unique_ptr<imaging::RecompositeSourceCache> rh_ai_preview_cache;
  std::unique_ptr<cloud::LocalUpscaler> local_upscaler;  // upscayl-bin for the local tool
  std::unique_ptr<cloud::BatchWorker> batch_worker;
  // Follows the cloud tasks a stopped run left behind; started only by the
  // server role.
  std::unique_ptr<cloud::CloudTaskRecovery> task_recovery;

  std::unique_ptr<api::RateLimiterRegistry> rate_limiters;
  std::unique_ptr<api::ApiApp> api;

  security::IntegrityFiles integrity_files() const;
};

// The initialisation both roles share, in this order: directories, the local
// key, the server configuration with the administration address, the database
// and its seed account, the session secret, and the HTTP application with its
// routes. Throws on a failure that leaves nothing to run (for example a damaged
// local key).
std::unique_ptr<AppContext> common_start(const platform::EnvLookup& env);
// The same with the executable's folder given, which is where BASE_DIR lives.
std::unique_ptr<AppContext> common_start(const platform::EnvLookup& env, const std::filesystem::path& executable_dir);

// Serves the API until stopped; returns the process exit status.
int run_server_only(AppContext& ctx);

// The desktop role: splash, server child, main window; returns the exit status.
int run_launcher_role(AppContext& ctx, const std::vector<std::string>& args);

}  // namespace lumidrel::app
