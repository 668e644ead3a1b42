#include <string>

#include "api/account_routes.hpp"
#include "api/admin_status_routes.hpp"
#include "api/cloud_recovery_routes.hpp"
#include "api/desktop_routes.hpp"
#include "api/diagnostic_routes.hpp"
#include "api/frame/server.hpp"
#include "api/img2img_routes.hpp"
#include "api/process_routes.hpp"
#include "api/rh_ai_image_routes.hpp"
#include "api/rh_key_routes.hpp"
#include "api/shell_routes.hpp"
#include "api/upload_routes.hpp"
#include "app/context.hpp"
#include "core/console.hpp"
#include "desktop/dialog_helper.hpp"
#include "platform/module_loader.hpp"
#include "platform/process_info.hpp"
#include "platform/signals.hpp"
#include "security/local_key.hpp"
#include "security/session_secret.hpp"
#include "shell/launcher.hpp"
#include "storage/accounts_repository.hpp"
#include "storage/diagnostics.hpp"

namespace lumidrel::app {

namespace api = lumidrel::api;
namespace config = lumidrel::config;
namespace core = lumidrel::core;
namespace security = lumidrel::security;
namespace storage = lumidrel::storage;

security::IntegrityFiles AppContext::integrity_files() const {
  return {paths.base_file(config::DB_INTEGRITY_FILE_NAME), db.path(), security::get_fernet_key_path(paths.base_dir)};
}

std::unique_ptr<AppContext> common_start(const platform::EnvLookup& env) {
  return common_start(env, platform::executable_path().parent_path());
}

std::unique_ptr<AppContext> common_start(const platform::EnvLookup& env, const std::filesystem::path& executable_dir) {
  auto ctx = std::make_unique<AppContext>();
  ctx->env = env;

  // Directories first: every later step writes below BASE_DIR.
  ctx->paths = config::resolve_paths(executable_dir, env);
  config::create_writable_dirs(ctx->paths);
  ctx->settings = config::resolve_settings(env);
  ctx->timings = config::resolve_timings(env);

  // The local key decrypts everything stored; without it nothing can start.
  ctx->fernet = security::get_fernet(ctx->paths.base_dir);

  // The built-in default (or the environment's address, which always wins);
  // a valid configuration file's address replaces the default while loading.
  ctx->admin_server_url.set(config::resolve_admin_server_url(ctx->settings, std::nullopt, env));
  ctx->server_config = std::make_unique<security::ServerConfig>(ctx->paths.base_file(config::SERVER_CONFIG_FILE_NAME),
                                                                *ctx->fernet, ctx->admin_server_url, env);
  ctx->server_config->load_server_config();
  ctx->server_config->run_startup_checks(ctx->paths);

  ctx->db = storage::Database(ctx->paths.base_file(config::DB_FILE_NAME));
  ctx->db.init_db();
  const storage::AccountsRepository accounts(ctx->db);
  accounts.seed_users(ctx->settings.seed_account, ctx->settings.seed_password);
  ctx->audit = storage::AuditLog(ctx->paths.base_dir, ctx->db);

  // Persisted, so session cookies stay valid across restarts of the server.
  ctx->session_secret =
      security::load_session_secret(ctx->paths.base_file(config::SESSION_SECRET_FILE_NAME), *ctx->fernet);

  api::FrameOptions frame{ctx->settings.port, ctx->session_secret, ctx->settings.allowed_origins(), &ctx->admission};
  ctx->api = std::make_unique<api::ApiApp>(frame);
  // Rate limits are checked against one registry, so routes naming the same
  // limiter share its window.
  ctx->rate_limiters = std::make_unique<api::RateLimiterRegistry>(ctx->timings.rate_limit_cleanup_interval);
  ctx->api->set_rate_limit_check(api::make_rate_limit_check(*ctx->rate_limiters, env));
  api::register_diagnostic_routes(*ctx->api, {ctx->paths.base_dir});
  api::AccountStatusLookup account_status = [accounts](const std::string& account) {
    return accounts.account_status(account);
  };
  api::register_shell_routes(*ctx->api, {ctx->paths, ctx->settings, account_status});
  // The direct download's save dialog: our helper process, as this process
  // has no window.
  api::SaveDialog save_dialog = [limit = ctx->timings.dialog_helper_time_limit](const std::string& proposed) {
    const auto answer = desktop::run_save_dialog_helper(platform::executable_path(), proposed, limit);
    return api::SaveDialogAnswer{answer.path, answer.failure};
  };
  api::register_upload_routes(*ctx->api, {ctx->paths.upload_dir, std::move(save_dialog)});
  ctx->editors = std::make_unique<desktop::EditorPathCache>(desktop::EditorSearchPlaces::from_environment(env));
  api::register_desktop_routes(*ctx->api, {ctx->paths.base_file(desktop::CLIENT_SETTINGS_FILE), *ctx->editors});

  ctx->admin = std::make_unique<admin_client::AdminClient>(ctx->admin_server_url, ctx->timings, ctx->db, ctx->audit);
  api::register_account_routes(*ctx->api, {ctx->paths.base_dir, ctx->paths.base_file(config::REMEMBER_FILE_NAME),
                                           *ctx->fernet, ctx->db, ctx->audit, *ctx->admin});
  api::register_admin_status_routes(*ctx->api, *ctx->admin);
  ctx->image_generation = std::make_unique<admin_client::ImageGenerationClient>(
      *ctx->admin, ctx->timings,
      admin_client::ImageGenerationClientOptions{.edge_upload_gateway_url = ctx->settings.edge_upload_gateway_url,
                                                 .test_extra_ca_file = ctx->settings.test_extra_ca_file});
  api::register_img2img_routes(*ctx->api, {ctx->paths.upload_dir, ctx->db, *ctx->image_generation});

  // Every RunningHub call runs under the signed-in user's own selected key.
  ctx->rh_keys =
      std::make_unique<cloud::RhKeyVault>(ctx->paths.base_file(config::USER_RH_KEYS_FILE_NAME), *ctx->fernet);
  ctx->runninghub = std::make_unique<cloud::RunningHubApi>(
      ctx->settings.rh_base,
      [vault = ctx->rh_keys.get()](const std::string& account) { return vault->get_rh_api_key(account); },
      ctx->paths.resource_dir, ctx->timings);
  api::register_rh_key_routes(*ctx->api, {*ctx->rh_keys, [rh = ctx->runninghub.get()](const std::string& api_key) {
                                            return rh->rh_query_account_status_for_key(api_key);
                                          }});

  ctx->rh_follower =
      std::make_unique<cloud::RhTaskFollower>(*ctx->runninghub, ctx->process_states, ctx->process_results,
                                              ctx->paths.upload_dir, ctx->settings.rh_base, ctx->timings);
  ctx->realtime = std::make_unique<cloud::RhRealtimeProgress>(
      ctx->process_states, ctx->process_results, ctx->process_progress_handles,
      cloud::RealtimeFeedConfig{ctx->settings.allowed_ws_host_suffixes, ctx->timings});
  ctx->pipeline = std::make_unique<cloud::CloudPipeline>(
      *ctx->runninghub, *ctx->rh_follower, ctx->process_states, ctx->process_results, ctx->process_progress_handles,
      [feed = ctx->realtime.get()](const std::string& account, const std::string& task_id, const std::string& url) {
        feed->start_rh_realtime_progress(account, task_id, url);
      });
  const storage::ProcessHistory history(ctx->db);
  ctx->pending_tasks = storage::PendingCloudTasks(ctx->db);
  // Every submitted task is kept until it ends, so a run that stops midway
  // leaves it for the next start to collect.
  ctx->pipeline->set_pending_tasks(&ctx->pending_tasks);
  ctx->task_recovery = std::make_unique<cloud::CloudTaskRecovery>(
      *ctx->runninghub, ctx->pending_tasks, history, ctx->paths.upload_dir, ctx->settings.rh_base, ctx->timings);
  api::register_cloud_recovery_routes(*ctx->api, ctx->pending_tasks);
  ctx->local_upscaler = std::make_unique<cloud::LocalUpscaler>(ctx->paths, ctx->timings, ctx->cartoon_jobs,
                                                               ctx->process_results, history, ctx->audit);
  ctx->batch_worker = std::make_unique<cloud::BatchWorker>(cloud::BatchWorkerDeps{
      ctx->process_queue, ctx->process_results, ctx->process_states, ctx->process_progress_handles, *ctx->pipeline,
      [upscaler = ctx->local_upscaler.get()](const std::filesystem::path& source, const std::filesystem::path& output,
                                             int scale, const std::string& progress_key, const std::string& account) {
        upscaler->batch_cartoon_upscale(source, output, scale, progress_key, account);
      },
      history, ctx->paths.upload_dir, ctx->timings});
  ctx->rh_ai_image = std::make_unique<cloud::RhAiImageGenerator>(
      *ctx->runninghub, *ctx->rh_follower, ctx->process_states, ctx->process_results, ctx->paths.upload_dir,
      ctx->timings, [config = ctx->server_config.get()]() -> nlohmann::json {
        // Read at every submission: a configuration replaced while the
        // program runs moves the app's nodes at the next picture.
        const auto loaded = config->load_server_config();
        if (!loaded || !loaded->is_object()) return nullptr;
        const auto it = loaded->find("rh_ai_image");
        return it == loaded->end() ? nlohmann::json() : *it;
      });
  ctx->rh_ai_preview_cache = std::make_unique<imaging::RecompositeSourceCache>();
  api::register_rh_ai_image_routes(
      *ctx->api,
      {ctx->paths.upload_dir, ctx->process_states, *ctx->rh_ai_image,
       [vault = ctx->rh_keys.get()](const std::string& account) { return vault->has_user_rh_key(account); }, accounts,
       history,
       [admin = ctx->admin.get()](const std::string& account) { return admin->sync_status_before_use(account); },
       ctx->rh_ai_preview_cache.get()});
  api::register_process_routes(
      *ctx->api,
      {ctx->paths.upload_dir, ctx->paths.base_dir, ctx->process_states, ctx->process_results,
       ctx->process_progress_handles, ctx->cartoon_jobs, ctx->process_queue, ctx->job_registry, *ctx->pipeline,
       accounts, history, ctx->audit,
       [admin = ctx->admin.get()](const std::string& account) { return admin->sync_status_before_use(account); },
       [upscaler = ctx->local_upscaler.get()](
           const std::string& job_id, const std::filesystem::path& input, const std::filesystem::path& output,
           int scale, const std::string& account, const std::string& tool, const std::string& filename) {
         upscaler->run_cartoon_upscale(job_id, input, output, scale, account, tool, filename);
       }});
  return ctx;
}

int run_server_only(AppContext& ctx) {
  // Started by a launcher: never outlive it.
  if (auto handoff = ctx.env(config::UPDATE_UI_HANDOFF_FILE_ENV); handoff && !handoff->empty())
    platform::end_with_parent();

  // Downloads and stores that a previous run left unfinished; nothing of
  // this run has started one yet.
  api::sweep_img2img_leftovers(ctx.paths.upload_dir);

  // Written once, when missing; later starts only report the verdict.
  security::report_db_integrity_at_start(ctx.integrity_files(), ctx.session_secret);
  // Keeps a fresh answer to "is the administration server there?" ready for
  // the routes, probing about once a minute while it is up.
  ctx.admin->watch_admin_connectivity();

  const std::string rule(50, '=');
  core::console_line(rule);
  core::console_line("  " + std::string(config::APP_DISPLAY_NAME));
  core::console_line("  后端服务: " + ctx.settings.local_base_url());
  core::console_line(rule);

  api::HttpServer server;
  server.mount(*ctx.api);
  if (server.bind_loopback(ctx.settings.port) < 0) {
    core::console_error("[启动] 无法监听 " + std::string(config::CLIENT_HOST) + ":" +
                        std::to_string(ctx.settings.port) + "：端口已被占用或不可用，服务未启动");
    return 1;
  }
  // Queued items must find their worker from the first request on.
  ctx.batch_worker->start();
  // Tasks a stopped run left at RunningHub are collected in the background.
  if (const auto n = ctx.task_recovery->start(); n > 0)
    core::console_line("[RH] 继续跟踪上次未完成的云端任务: " + std::to_string(n) + " 个");

  // Termination requests stop the server cleanly.
  platform::on_termination_signal([&server] { server.stop(); });

  // The socket listens from here on (connections wait in its backlog until
  // the accept loop below takes them), so a launcher reading our output can
  // probe now rather than after its pause.
  core::console_line(config::server_ready_line(ctx.settings.port));
  server.listen();
  // The item in hand is called off; a worker caught in a long request to
  // RunningHub is not waited for, since the process ends with it anyway.
  ctx.batch_worker->request_stop();
  ctx.task_recovery->request_stop();
  ctx.batch_worker->wait_stopped(ctx.timings.batch_worker_stop_grace);
  return 0;
}

int run_launcher_role(AppContext& ctx, const std::vector<std::string>& args) {
  shell::LauncherConfig cfg;
  cfg.paths = ctx.paths;
  cfg.port = ctx.settings.port;
  cfg.timings = ctx.timings;
  cfg.executable = platform::executable_path();
  cfg.args = args;
  cfg.diagnostics = [base = ctx.paths.base_dir](const std::string& event,
                                                const nlohmann::json& extra) -> std::optional<std::string> {
    // The child diagnostic's fields in their documented order.
    storage::ordered_json ordered = storage::ordered_json::object();
    for (const char* key : {"phase", "wait_seconds", "port", "returncode", "returncode_error", "output_tail"})
      if (extra.contains(key)) ordered[key] = storage::ordered_json::parse(extra.at(key).dump());
    storage::DiagnosticEvent ev;
    ev.event = event;
    ev.extra = std::move(ordered);
    return storage::write_diagnostic_event(ev, base);
  };

  using Entry = int (*)(const shell::LauncherConfig*);
  Entry entry = nullptr;
  try {
    entry = reinterpret_cast<Entry>(
        platform::load_module_entry(ctx.paths.resource_dir / "lumidrel-window.so", "lumidrel_run_launcher"));
  } catch (const std::exception& e) {
    core::console_error(std::string("[启动] 无法加载桌面组件: ") + e.what());
    return 1;
  }
  return entry(&cfg);
}

}  // namespace lumidrel::app
