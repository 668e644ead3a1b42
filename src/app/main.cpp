#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "core/console.hpp"
#include "desktop/dialog_helper.hpp"
#include "platform/child_process.hpp"
#include "platform/module_loader.hpp"
#include "platform/process_info.hpp"
#include "platform/signals.hpp"

namespace {
constexpr std::string_view SERVER_ONLY_ARG = "--server-only";
}

int main(int argc, char** argv) {
  // The save-dialog helper (desktop/dialog_helper.hpp): only the window
  // module's dialog, none of the program's start-up.
  if (argc == 3 && std::string_view(argv[1]) == lumidrel::desktop::SAVE_DIALOG_ARG) {
    // Standard output is the answer; the toolkit's warnings must not mix in.
    if (const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null_fd >= 0) {
      ::dup2(null_fd, STDERR_FILENO);
      ::close(null_fd);
    }
    try {
      using Entry = int (*)(const char*);
      auto entry = reinterpret_cast<Entry>(lumidrel::platform::load_module_entry(
          lumidrel::platform::executable_path().parent_path() / "lumidrel-window.so", "lumidrel_run_save_dialog"));
      const int rc = entry(argv[2]);
      std::fflush(stdout);
      _exit(rc);
    } catch (const std::exception& e) {
      std::printf("#%s\n", e.what());
      std::fflush(stdout);
      _exit(1);
    }
  }

  // Termination signals are taken by a dedicated thread, so block them before
  // any thread starts; writes to closed sockets must not kill us.
  lumidrel::platform::block_termination_signals();
  std::signal(SIGPIPE, SIG_IGN);

  bool server_only = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == SERVER_ONLY_ARG) server_only = true;

  using lumidrel::core::console_error;
  std::unique_ptr<lumidrel::app::AppContext> ctx;
  try {
    ctx = lumidrel::app::common_start(lumidrel::platform::process_environment());
  } catch (const std::exception& e) {
    console_error(std::string("[启动] 初始化失败: ") + e.what());
    return 1;
  }

  int rc;
  if (server_only) {
    rc = lumidrel::app::run_server_only(*ctx);
  } else {
    std::vector<std::string> args(argv + 1, argv + argc);
    rc = lumidrel::app::run_launcher_role(*ctx, args);
  }
  // Background threads are not joined (a request still in flight ends with the
  // process), so leave without running destructors under their feet. The
  // destructors would have ended a running upscaler; do it here.
  lumidrel::platform::kill_live_children();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
}
