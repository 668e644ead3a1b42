#pragma once
// The application context: everything start-up resolves and builds once, handed
// to each unit as it needs it. No unit keeps mutable globals of its own.
#include <memory>
#include <string>
#include <vector>

#include "api/frame.hpp"
#include "foundation/config.hpp"

namespace lumidrel::app {

struct AppContext {
  foundation::Paths paths;
  foundation::Settings settings;
  foundation::AdminAddress admin_server_url;
  foundation::Timings timings;
  platform::EnvLookup env;
  std::string session_secret;
  std::unique_ptr<api::ApiApp> api;
};

// The initialisation both roles share: directories, settings, the HTTP
// application with its routes. Throws on a failure that leaves nothing to run.
std::unique_ptr<AppContext> common_start(const platform::EnvLookup& env);

// Serves the API until stopped; returns the process exit status.
int run_server_only(AppContext& ctx);

// The desktop role: splash, server child, main window; returns the exit status.
int run_launcher_role(AppContext& ctx, const std::vector<std::string>& args);

}  // namespace lumidrel::app
