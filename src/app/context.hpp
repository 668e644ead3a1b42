#pragma once
// The application context: everything start-up resolves and builds once, handed
// to each unit as it needs it. No unit keeps mutable globals of its own.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/frame.hpp"
#include "foundation/audit_log.hpp"
#include "foundation/config.hpp"
#include "foundation/database.hpp"
#include "foundation/fernet.hpp"
#include "foundation/integrity.hpp"
#include "foundation/server_config.hpp"

namespace lumidrel::app {

struct AppContext {
  foundation::Paths paths;
  foundation::Settings settings;
  foundation::AdminAddress admin_server_url;
  foundation::Timings timings;
  platform::EnvLookup env;
  std::optional<foundation::Fernet> fernet;  // the local key
  std::unique_ptr<foundation::ServerConfig> server_config;
  foundation::Database db;
  foundation::AuditLog audit;
  std::string session_secret;  // 64 hexadecimal characters, persisted encrypted
  std::unique_ptr<api::ApiApp> api;

  foundation::IntegrityFiles integrity_files() const;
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
