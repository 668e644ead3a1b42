// Entry point of the window module. The launcher's window, splash and web view
// live in this shared object so that the server-only process never loads the
// window toolkit and its libraries (start-up time, memory, their threads).
#include "shell/launcher.hpp"
#include "shell/main_window.hpp"

extern "C" __attribute__((visibility("default"))) int lumidrel_run_launcher(
    const lumidrel::shell::LauncherConfig* config) {
  return lumidrel::shell::run_launcher(*config);
}

// The save dialog of a process without a window (desktop/dialog_helper.hpp).
extern "C" __attribute__((visibility("default"))) int lumidrel_run_save_dialog(const char* proposed_name) {
  return lumidrel::shell::run_save_dialog_helper(proposed_name ? proposed_name : "");
}
