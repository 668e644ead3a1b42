#pragma once
// The parts of the launcher that need no desktop: the child's output tail, the
// readiness wait, the child diagnostic, window placement and the update
// hand-off settings handed to the server child.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lumidrel::platform {
class ChildProcess;
}

namespace lumidrel::shell {

inline constexpr std::size_t OUTPUT_TAIL_LINES = 80;
inline constexpr std::size_t OUTPUT_TAIL_LINE_CHARS = 4000;
inline constexpr std::size_t DIAGNOSTIC_TAIL_LINES = 40;
inline constexpr int MAIN_WINDOW_WIDTH = 1400;
inline constexpr int MAIN_WINDOW_HEIGHT = 900;
inline constexpr int MAIN_WINDOW_MIN_WIDTH = 900;
inline constexpr int MAIN_WINDOW_MIN_HEIGHT = 600;
inline constexpr const char* CHILD_OUTPUT_TAG = "[服务] ";
inline constexpr const char* EVENT_CHILD_EXITED = "server_child_exited";
inline constexpr const char* EVENT_STARTUP_TIMEOUT = "server_startup_timeout";

// The child's most recent output lines, right-trimmed and cut to 4000 characters.
class OutputTail {
 public:
  void add(std::string_view line);
  std::vector<std::string> last(std::size_t n) const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

// Flags shared by the main thread, the output reader and the hand-off monitor;
// each only ever turns on.
struct LauncherFlags {
  std::atomic<bool> shutdown_requested{false};
  std::atomic<bool> issue_logged{false};
};

// Writes one diagnostic event with the given extra data; returns its id, or
// nullopt when nothing could be written.
using DiagnosticWriter =
    std::function<std::optional<std::string>(const std::string& event, const nlohmann::json& extra)>;

// Builds the child diagnostic and hands it to the writer. Never throws: a
// failure prints a "[诊断]" line and gives no id.
std::optional<std::string> write_child_diagnostic(const DiagnosticWriter& writer, const std::string& event,
                                                  nlohmann::json extra, int port, std::optional<int> returncode,
                                                  const OutputTail& tail);

// One probe of the server: the HTTP status, or nullopt when the request failed
// (refused, timed out).
using StatusProbe = std::function<std::optional<int>()>;

struct ReadinessResult {
  bool ready = false;
  int attempts = 0;
  double waited_seconds = 0;
};

// True for the line the child prints once it listens on `port` (see
// config::server_ready_line); trailing blanks are ignored, nothing else is.
bool is_server_ready_line(std::string_view line, int port);

// Raised by the output reader when the child says it listens; the readiness
// wait takes it to cut one pause short. A raise that no pause has taken yet is
// kept, so a line read before the first failed probe is not lost.
class ServerReadySignal {
 public:
  void raise();
  // Sleeps for `pause` or until raised; true when a raise ended (or skipped)
  // the pause. Each raise ends one pause only.
  bool pause_unless_raised(std::chrono::milliseconds pause);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// Up to `attempts` probes; 200 or 401 means ready; a failed request is followed
// by `pause`, any other status tries again at once. With a signal, the child's
// "listening" line ends the pause in progress (or the next one) early; a child
// that never prints it waits exactly as without one.
ReadinessResult wait_until_ready(const StatusProbe& probe, int attempts, std::chrono::milliseconds pause,
                                 ServerReadySignal* ready_signal = nullptr);

// Top-left corner that centres a window on a screen, rounded down (negative
// when the screen is smaller than the window).
std::pair<int, int> centred_position(int screen_w, int screen_h, int window_w, int window_h);

// RGBA pixels (8 bits each) turned into premultiplied blue-green-red-alpha, the
// layout a 32-bit ARGB surface keeps in memory.
std::vector<unsigned char> premultiplied_bgra(const unsigned char* rgba, std::size_t pixels);

// The post-update arguments written by the updater.
struct InternalUpdateArgs {
  std::optional<std::string> post_update_id;
  std::optional<std::string> expected_version;
  std::optional<std::filesystem::path> health_file;
  bool rollback_notice = false;
};
InternalUpdateArgs parse_internal_update_args(const std::vector<std::string>& args);

// The process the updater must wait for: our parent when it runs our own
// executable (an outer packaging process), else ourselves.
int select_update_wait_pid();

// "<tmp>/LumidrelUpdater/ui-handoff/<pid>-<32 hex>.json".
std::filesystem::path handoff_file_path(const std::filesystem::path& temp_dir, int launcher_pid);

// Reads the merged output of the child until it ends, then decides what the
// end means: the update hand-off exit (ends the launcher at once with status
// 0), or a crash that is reported once.
struct OutputReaderConfig {
  platform::ChildProcess* child;
  OutputTail* tail;
  LauncherFlags* flags;
  DiagnosticWriter diagnostics;
  int port;
  std::chrono::milliseconds exit_status_wait{3000};
  std::function<void(int)> exit_process;      // how the hand-off exit ends the launcher
  ServerReadySignal* ready_signal = nullptr;  // raised when the child says it listens
};
void run_output_reader(const OutputReaderConfig& config);

}  // namespace lumidrel::shell
