#pragma once
// The launcher role: splash, the server-only child and its supervision, the
// main window on the child's page, and the shutdown when the window closes.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "shell/launcher_core.hpp"

namespace lumidrel::shell {

// Features that plug into the launcher's start sequence at fixed places.
struct LauncherHooks {
  // After a successful readiness wait, when "--post-update" was given.
  std::function<void(const InternalUpdateArgs&)> acknowledge_post_update;
  // Watches the hand-off file on the "update-handoff-monitor" thread.
  std::function<void(const std::filesystem::path& handoff_file, platform::ChildProcess& child, LauncherFlags& flags)>
      monitor_update_handoff;
  // Started on its own thread once the main window exists.
  std::function<void()> middle_click_poller;
};

struct LauncherConfig {
  config::Paths paths;
  int port = config::CLIENT_PORT;
  config::Timings timings;
  std::filesystem::path executable;
  std::vector<std::string> args;  // our own command line, without the program name
  DiagnosticWriter diagnostics;
  LauncherHooks hooks;
};

// Runs the launcher to its end; returns the process exit status.
int run_launcher(const LauncherConfig& config);

}  // namespace lumidrel::shell
