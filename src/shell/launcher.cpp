#include "shell/launcher.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "core/console.hpp"
#include "net/http_client.hpp"
#include "platform/child_process.hpp"
#include "platform/process_info.hpp"
#include "platform/signals.hpp"
#include "shell/main_window.hpp"

namespace lumidrel::shell {

namespace config = lumidrel::config;
namespace core = lumidrel::core;
namespace net = lumidrel::net;
namespace fs = std::filesystem;

int run_launcher(const LauncherConfig& cfg) {
  const auto& t = cfg.timings;
  LauncherFlags flags;
  OutputTail tail;

  // 1. The post-update arguments the updater may have passed.
  auto update_args = parse_internal_update_args(cfg.args);

  // 2. Keep the middle button free for the page's panning (read by web views
  // that honour it; ours also turns primary paste off at toolkit start).
  ::setenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
           "--disable-features=Autoscroll --blink-settings=autoscrollEnabled=false", 1);

  // A termination request closes the window like the user would, so the child
  // is stopped on the way out.
  platform::on_termination_signal([] { request_quit(); });

  std::string display_error;
  if (!desktop_init(&display_error)) {
    core::console_error(
        "[启动] " + display_error +
        "。没有图形界面时可运行 `lumidrel --server-only` 启动后端服务，再用浏览器打开 http://127.0.0.1:" +
        std::to_string(cfg.port));
    return 1;
  }

  // 3. Splash.
  std::unique_ptr<Splash> splash;
  try {
    splash = Splash::show(cfg.paths.static_dir / "foreground.png");
    splash->wait_until_drawn(t.splash_draw_limit);
  } catch (const std::exception& e) {
    core::console_line(std::string("[闪屏] 创建失败: ") + e.what());
  }

  // 4. The child's environment and the hand-off path.
  auto handoff = handoff_file_path(platform::temp_directory(), platform::current_pid());
  std::map<std::string, std::string> child_env{
      {std::string(config::UPDATE_UI_PARENT_PID_ENV), std::to_string(select_update_wait_pid())},
      {std::string(config::UPDATE_UI_HANDOFF_FILE_ENV), handoff.string()},
  };
  std::error_code ec;
  fs::create_directories(handoff.parent_path(), ec);
  fs::remove(handoff, ec);

  // 5. The server-only child: our own executable, output merged into one pipe.
  std::unique_ptr<platform::ChildProcess> child;
  try {
    child = platform::ChildProcess::spawn({cfg.executable, {"--server-only"}, child_env});
  } catch (const std::exception& e) {
    core::console_error(std::string("[启动] 无法启动后端服务: ") + e.what());
    return 1;
  }

  // 6. Hand-off monitor.
  if (cfg.hooks.monitor_update_handoff) {
    std::thread([&cfg, handoff, c = child.get(), &flags] {
      pthread_setname_np(pthread_self(), "update-handoff");
      cfg.hooks.monitor_update_handoff(handoff, *c, flags);
    }).detach();
  }

  // 7. Output reader.
  ServerReadySignal ready_signal;
  OutputReaderConfig reader{child.get(),
                            &tail,
                            &flags,
                            cfg.diagnostics,
                            cfg.port,
                            t.child_exit_status_wait,
                            [](int code) {
                              std::fflush(stdout);
                              _exit(code);
                            },
                            &ready_signal};
  std::thread([reader] { run_output_reader(reader); }).detach();

  // The main window's web view, hidden: WebKit starts its processes while the
  // child starts, instead of after it answers.
  auto main_window = std::make_unique<MainWindow>(cfg.paths.webview_storage_path);

  // 8. Readiness wait, on a worker so the splash keeps being drawn.
  std::atomic<bool> wait_done{false};
  ReadinessResult ready;
  std::thread waiter([&] {
    // Straight to our own child, never through a proxy the environment names.
    net::HttpClient client;
    net::HttpRequest probe;
    probe.url = "http://" + std::string(config::CLIENT_HOST) + ":" + std::to_string(cfg.port) + "/api/status";
    probe.connect_timeout = t.readiness_probe_timeout;
    probe.read_timeout = t.readiness_probe_timeout;
    probe.total_timeout = t.readiness_probe_timeout;
    probe.use_proxy = false;
    ready = wait_until_ready(
        [&]() -> std::optional<int> {
          try {
            return client.perform(probe).status;
          } catch (const net::HttpError&) {
            return std::nullopt;
          }
        },
        t.readiness_probes, t.readiness_retry_pause, &ready_signal);
    wait_done = true;
  });
  pump_events_until([&] { return wait_done.load(); });
  waiter.join();

  if (ready.ready) {
    core::console_line("[启动] 后端服务已就绪（第 " + std::to_string(ready.attempts) + " 次探测，等待 " +
                       std::to_string(static_cast<long long>(ready.waited_seconds)) + " 秒）");
  } else {
    // 9. One diagnostic per run, whichever of us notices first.
    core::console_line("[启动] 警告: 后端服务可能尚未就绪，仍将打开窗口");
    if (!flags.issue_logged.exchange(true)) {
      auto status = child->poll_exit();
      bool exited = status.has_value();
      const char* event = exited ? EVENT_CHILD_EXITED : EVENT_STARTUP_TIMEOUT;
      auto wait_seconds = t.readiness_probes;  // one probe per second of the budget
      auto id = write_child_diagnostic(cfg.diagnostics, event, {{"phase", "startup"}, {"wait_seconds", wait_seconds}},
                                       cfg.port, status, tail);
      core::console_line(std::string("[启动] ") + event + "，诊断编号 " + id.value_or("无"));
    }
  }

  // 10. Post-update acknowledgement, only after a successful start.
  if (ready.ready && update_args.post_update_id && cfg.hooks.acknowledge_post_update)
    cfg.hooks.acknowledge_post_update(update_args);

  // 11. Close the splash.
  if (splash) splash->close();

  // 13. Position: centred on the primary screen.
  MainWindowOptions win;
  try {
    auto screen = primary_screen_size();
    win.position = centred_position(screen.width, screen.height, MAIN_WINDOW_WIDTH, MAIN_WINDOW_HEIGHT);
  } catch (const std::exception& e) {
    core::console_line(std::string("[窗口] 居中计算失败，使用系统默认位置: ") + e.what());
  }

  // 14. The main window.
  win.title = std::string(config::APP_DISPLAY_NAME);
  win.url = "http://" + std::string(config::CLIENT_HOST) + ":" + std::to_string(cfg.port);
  win.width = MAIN_WINDOW_WIDTH;
  win.height = MAIN_WINDOW_HEIGHT;
  win.min_width = MAIN_WINDOW_MIN_WIDTH;
  win.min_height = MAIN_WINDOW_MIN_HEIGHT;
  win.on_first_load = [] { core::console_line("[窗口] 页面已加载"); };
  // 15. The page bridge: clipboard, save dialogs, downloads and the middle
  // button (its poller runs with the window).
  win.bridge = BridgeOptions{cfg.paths.upload_dir, win.url, t.middle_button_poll, t.dialog_helper_time_limit};

  // 16. Middle-click poller.
  if (cfg.hooks.middle_click_poller) std::thread(cfg.hooks.middle_click_poller).detach();

  // 17. The event loop, until the last window closes.
  main_window->run(win);
  main_window.reset();

  // 18. Shutdown: the hand-off file goes first, so the monitor cannot take a
  // late file for an update; then the child is asked to end, and killed if it
  // does not.
  flags.shutdown_requested = true;
  fs::remove(handoff, ec);
  child->terminate();
  if (!child->wait_exit(t.child_terminate_grace)) {
    child->kill();
    child->wait_exit(std::chrono::milliseconds(2000));
  }
  core::console_line("[启动] 已退出");
  return 0;
}

}  // namespace lumidrel::shell
