#pragma once
// The application context: everything start-up resolves and builds once, handed
// to each unit as it needs it. No unit keeps mutable globals of its own.
#include <memory>
#include <string>

#include "api/frame.hpp"
#include "foundation/config.hpp"
#include "foundation/rate_limiter.hpp"
#include "foundation/thread_safe_dict.hpp"

namespace lumidrel::app {

struct AppContext {
  foundation::Paths paths;
  foundation::Settings settings;
  foundation::AdminAddress admin_server_url;
  foundation::Timings timings;
  platform::EnvLookup env;
  std::string session_secret;

  // State shared by request threads and workers, one instance each, handed to
  // every unit that needs it. Where a unit takes both process_states and
  // process_results, it takes them in that order.
  foundation::RecordDict process_states;            // account -> process state record
  foundation::RecordDict process_results;           // stored upload name -> batch item record
  foundation::ProgressHandles process_progress_handles;  // account -> realtime listener
  foundation::RecordDict cartoon_jobs;              // job id -> local job record
  foundation::ProcessQueue process_queue;           // batch queue items, first in first out

  std::unique_ptr<foundation::RateLimiterRegistry> rate_limiters;
  std::unique_ptr<api::ApiApp> api;
};

// The initialisation both roles share: directories, settings, the HTTP
// application with its routes. Throws on a failure that leaves nothing to run.
std::unique_ptr<AppContext> common_start(const platform::EnvLookup& env);

// Serves the API until stopped; returns the process exit status.
int run_server_only(AppContext& ctx);

}  // namespace lumidrel::app
