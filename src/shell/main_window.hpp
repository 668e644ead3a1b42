#pragma once
// The desktop pieces of the launcher: toolkit start, splash picture, main
// web-view window and the event loop. Only this unit talks to GTK and WebKit.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/launcher_core.hpp"

namespace lumidrel::shell {

// Starts the toolkit; false (with the reason) when no display can be opened.
bool desktop_init(std::string* error);

// Runs the toolkit's events until done() answers true (checked after every
// event and at least every 50 ms).
void pump_events_until(const std::function<bool()>& done);

struct ScreenSize {
  int width;
  int height;
};
// Size of the primary screen; throws std::runtime_error when it cannot be read.
ScreenSize primary_screen_size();

class Splash {
 public:
  // Shows the picture centred, undecorated, on top and without a taskbar
  // entry; throws std::runtime_error on failure.
  static std::unique_ptr<Splash> show(const std::filesystem::path& png);
  ~Splash();
  // Runs the toolkit's events until the picture has been painted (at most
  // `limit`): nothing else may keep the loop busy before that, or the start
  // can be over before the splash was ever on screen.
  void wait_until_drawn(std::chrono::milliseconds limit);
  void close();

 private:
  Splash() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What the page bridge of the main window needs (window_bridge.hpp).
struct BridgeOptions {
  std::filesystem::path upload_dir;
  std::string base_url;  // the page's origin, the local service
  // How often the middle button's state is read.
  std::chrono::milliseconds middle_button_poll{50};
  // The helper process's dialog, tried when the window's own cannot be shown.
  std::chrono::milliseconds dialog_helper_time_limit{180000};
};

struct MainWindowOptions {
  std::string title;
  std::string url;
  int width = 0;
  int height = 0;
  std::optional<std::pair<int, int>> position;  // system placement when absent
  int min_width = 0;
  int min_height = 0;
  std::function<void()> on_closed;
  std::function<void()> on_first_load;  // the page finished its first load
  std::optional<BridgeOptions> bridge;  // none: the page runs without the bridge
};

// The main window's web view, made while the server child starts: WebKit takes
// longer to start its web and network processes than the child takes to
// listen, so the two starts overlap instead of following each other. Nothing
// is shown until run().
class MainWindow {
 public:
  // Builds the unmapped window and its web view on the profile folder (cookies
  // and page storage persist there) and starts WebKit's processes on a blank
  // page. Call on the toolkit's thread; the processes start while its events
  // are pumped.
  explicit MainWindow(const std::filesystem::path& profile_dir);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Sizes, places and shows the window on options.url, then runs the event
  // loop until the last window closes. Once only.
  void run(const MainWindowOptions& options);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The helper process's save dialog: shows the toolkit's save dialog on its
// own (on top, proposing the name), prints the chosen path on standard
// output, nothing on a cancel, and "#" with the reason when no dialog could
// be shown (exit status 1).
int run_save_dialog_helper(const std::string& proposed_name);

// Closes the main window from any thread (a termination signal): the event loop
// ends as if the user had closed it; before the window exists, it never opens.
void request_quit();

}  // namespace lumidrel::shell
