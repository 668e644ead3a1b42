#pragma once
// The update dialog's four routes: check, start the download, poll its
// progress and restart into the updater. A restart first drains processing:
// it is admitted only while no work runs, and from then on new processing
// requests are refused, so no user task is cut off by the shutdown.
//   GET  "/api/check_update"     never an error status (neutral answer)
//   POST "/api/apply_update"     login
//   GET  "/api/update_progress"
//   POST "/api/restart_update"   login
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "client_update/update_service.hpp"

namespace lumidrel::api {

class ApiApp;

struct UpdateRouteDeps {
  // The one service of this process, made on first use; throws when it
  // cannot be made (for example without a public key), to be tried again.
  std::function<client_update::UpdateService&()> service;
  // The units of processing work still running, read with the admission
  // lock held.
  std::function<int()> active_count_locked;
  std::string current_version;
};

// The outcome of asking to restart: allowed, the active work, and why not.
struct RestartAdmission {
  bool allowed = false;
  int active_count = 0;
  std::string message;
};

void register_update_routes(ApiApp& app, UpdateRouteDeps deps);

}  // namespace lumidrel::api
