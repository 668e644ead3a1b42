#include <csignal>
#include <pthread.h>

#include <string>
#include <thread>

#include "api/shell_routes.hpp"
#include "app/context.hpp"
#include "foundation/console.hpp"
#include "foundation/crypto.hpp"
#include "imaging/image_io.hpp"

namespace lumidrel::app {

namespace fd = lumidrel::foundation;

std::unique_ptr<AppContext> common_start(const platform::EnvLookup& env) {
  auto ctx = std::make_unique<AppContext>();
  ctx->env = env;

  // Directories first: every later step writes below BASE_DIR.
  ctx->paths = fd::resolve_paths(platform::executable_path().parent_path(), env);
  fd::create_writable_dirs(ctx->paths);

  ctx->settings = fd::resolve_settings(env);
  // The image library starts once, before any request thread can need it.
  imaging::init_imaging();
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

}  // namespace lumidrel::app
