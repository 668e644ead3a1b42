#include <csignal>
#include <pthread.h>

#include <string>
#include <thread>

#include "api/shell_routes.hpp"
#include "app/context.hpp"
#include "foundation/console.hpp"
#include "foundation/crypto.hpp"
#include "shell/launcher.hpp"

namespace lumidrel::app {

namespace fd = lumidrel::foundation;

std::unique_ptr<AppContext> common_start(const platform::EnvLookup& env) {
  auto ctx = std::make_unique<AppContext>();
  ctx->env = env;

  // Directories first: every later step writes below BASE_DIR.
  ctx->paths = fd::resolve_paths(platform::executable_path().parent_path(), env);
  fd::create_writable_dirs(ctx->paths);

  ctx->settings = fd::resolve_settings(env);
  ctx->timings = fd::resolve_timings(env);
  // No signed configuration file is read yet, so the address comes from the
  // built-in default and the environment.
  ctx->admin_server_url.set(fd::resolve_admin_server_url(ctx->settings, std::nullopt, env));

  // Sessions are signed with a secret made for this run; a persisted secret
  // replaces it once the local key exists.
  ctx->session_secret = fd::random_bytes(32);

  api::FrameOptions frame{ctx->settings.port, ctx->session_secret, ctx->settings.allowed_origins()};
  ctx->api = std::make_unique<api::ApiApp>(frame);
  api::register_shell_routes(*ctx->api, {ctx->paths, ctx->settings, nullptr});
  return ctx;
}

int run_server_only(AppContext& ctx) {
  // Started by a launcher: never outlive it.
  if (auto handoff = ctx.env(fd::UPDATE_UI_HANDOFF_FILE_ENV); handoff && !handoff->empty()) platform::end_with_parent();
  const std::string rule(50, '=');
  fd::console_line(rule);
  fd::console_line("  " + std::string(fd::APP_DISPLAY_NAME));
  fd::console_line("  后端服务: " + ctx.settings.local_base_url());
  fd::console_line(rule);

  httplib::Server server;
  server.new_task_queue = [] { return new api::GrowingTaskQueue(); };
  ctx.api->mount(server);
  if (!api::bind_loopback(server, ctx.settings.port)) {
    fd::console_error("[启动] 无法监听 " + std::string(fd::CLIENT_HOST) + ":" + std::to_string(ctx.settings.port) +
                      "：端口已被占用或不可用，服务未启动");
    return 1;
  }

  // Termination requests stop the server cleanly; they are taken on a thread
  // of their own so no handler runs in signal context.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  std::thread([set, &server] {
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
  }).detach();

  server.listen_after_bind();
  return 0;
}

int run_launcher_role(AppContext& ctx, const std::vector<std::string>& args) {
  shell::LauncherConfig cfg;
  cfg.paths = ctx.paths;
  cfg.port = ctx.settings.port;
  cfg.timings = ctx.timings;
  cfg.executable = platform::executable_path();
  cfg.args = args;
  return shell::run_launcher(cfg);
}

}  // namespace lumidrel::app
