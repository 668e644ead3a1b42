/*
 * Implements the launcher's desktop-free helpers and how they share state. The output reader feeds
 * each child line into the shared OutputTail, and on the ready line raises the ServerReadySignal
 * that wait_until_ready's pauses listen on. When the child's output ends, the reader reads the
 * shared LauncherFlags to choose between the hand-off exit and a single crash diagnostic built
 * from the tail. The other functions are self-contained helpers for window placement, splash
 * pixels, the updater's arguments and the hand-off file name.
 */
#include "shell/launcher_core.hpp"

#include <cmath>
#include <thread>

#include "config/config.hpp"
#include "core/console.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"
#include "platform/process_info.hpp"

namespace lumidrel::shell {

namespace config = lumidrel::config;
namespace core = lumidrel::core;
using nlohmann::json;

void OutputTail::add(std::string_view line) {
  // Trimming and cutting happen before the lock, which keeps the critical section short; the loop
  // below then drops the oldest lines so at most OUTPUT_TAIL_LINES (80) are kept.
  auto kept = core::utf8_truncate(core::rtrim(line), OUTPUT_TAIL_LINE_CHARS);
  std::lock_guard lk(mu_);
  lines_.push_back(std::move(kept));
  while (lines_.size() > OUTPUT_TAIL_LINES) lines_.pop_front();
}

std::vector<std::string> OutputTail::last(std::size_t n) const {
  std::lock_guard lk(mu_);
  // With 80 lines kept and n = 40, start is 40 and the newest 40 come back oldest first; an n at
  // or above the count returns every line.
  auto start = lines_.size() > n ? lines_.size() - n : 0;
  return {lines_.begin() + static_cast<std::ptrdiff_t>(start), lines_.end()};
}

std::optional<std::string> write_child_diagnostic(const DiagnosticWriter& writer, const std::string& event, json extra,
                                                  int port, std::optional<int> returncode, const OutputTail& tail) {
  try {
    // Extra data that is not an object (null, array) is replaced by an empty object, so the three
    // fields below always have an object to go into; they overwrite keys of the same name from
    // extra.
    json payload = extra.is_object() ? std::move(extra) : json::object();
    payload["port"] = port;
    payload["returncode"] = returncode ? json(*returncode) : json(nullptr);
    payload["output_tail"] = tail.last(DIAGNOSTIC_TAIL_LINES);
    // Thrown rather than returned, so a missing writer ends in the same console line and nullopt
    // as a writer that throws.
    if (!writer) throw std::runtime_error("no diagnostic writer");
    return writer(event, payload);
  } catch (const std::exception& e) {
    core::console_line(std::string("[诊断] 写入子进程诊断失败: ") + e.what());
    return std::nullopt;
  }
}

bool is_server_ready_line(std::string_view line, int port) {
  return core::rtrim(line) == config::server_ready_line(port);
}

void ServerReadySignal::raise() {
  {
    std::lock_guard lk(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool ServerReadySignal::pause_unless_raised(std::chrono::milliseconds pause) {
  std::unique_lock lk(mu_);
  // The predicate makes the wait return at once for a raise made before it started; clearing
  // raised_ afterwards lets each raise end one pause only.
  bool raised = cv_.wait_for(lk, pause, [this] { return raised_; });
  raised_ = false;
  return raised;
}

ReadinessResult wait_until_ready(const StatusProbe& probe, int attempts, std::chrono::milliseconds pause,
                                 ServerReadySignal* ready_signal) {
  auto t0 = std::chrono::steady_clock::now();
  ReadinessResult r;
  for (int i = 1; i <= attempts; ++i) {
    r.attempts = i;
    auto status = probe();
    // Either status means the server answers; every other status counts as not ready.
    if (status && (*status == 200 || *status == 401)) {
      r.ready = true;
      break;
    }
    // A non-ready status such as 503 retries without pausing, and the last attempt never pauses:
    // with attempts = 3 and three refused requests there are two pauses.
    if (status || i == attempts) continue;
    // The first probe usually goes out before the child listens; its line
    // saves most of the pause that follows.
    if (ready_signal)
      ready_signal->pause_unless_raised(pause);
    else
      std::this_thread::sleep_for(pause);
  }
  r.waited_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return r;
}

std::pair<int, int> centred_position(int screen_w, int screen_h, int window_w, int window_h) {
  // Rounds down, not toward zero: (1000 - 1401) / 2.0 = -200.5 becomes -201, where integer
  // division would give -200.
  auto floor_half = [](int v) { return static_cast<int>(std::floor(v / 2.0)); };
  return {floor_half(screen_w - window_w), floor_half(screen_h - window_h)};
}

std::vector<unsigned char> premultiplied_bgra(const unsigned char* rgba, std::size_t pixels) {
  std::vector<unsigned char> out(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    unsigned r = rgba[i * 4], g = rgba[i * 4 + 1], b = rgba[i * 4 + 2], a = rgba[i * 4 + 3];
    // Opaque pixels skip the multiply; r = 200 with a = 128 becomes 200 * 128 / 255 = 100.
    if (a < 255) {
      r = r * a / 255;
      g = g * a / 255;
      b = b * a / 255;
    }
    out[i * 4] = static_cast<unsigned char>(b);
    out[i * 4 + 1] = static_cast<unsigned char>(g);
    out[i * 4 + 2] = static_cast<unsigned char>(r);
    out[i * 4 + 3] = static_cast<unsigned char>(a);
  }
  return out;
}

InternalUpdateArgs parse_internal_update_args(const std::vector<std::string>& args) {
  InternalUpdateArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--rollback-notice") {
      out.rollback_notice = true;
    } else if ((a == "--post-update" || a == "--expected-version" || a == "--health-file") && i + 1 < args.size()) {
      const auto& v = args[++i];
      if (a == "--post-update")
        out.post_update_id = v;
      else if (a == "--expected-version")
        out.expected_version = v;
      else if (std::filesystem::path(v).is_absolute())
        out.health_file = std::filesystem::weakly_canonical(v);
      else
        out.health_file.reset();
    }
  }
  return out;
}

int select_update_wait_pid() {
  auto own = platform::executable_path();
  auto parent_exe = platform::process_executable(platform::parent_pid());
  // Both paths must be known and equal; an empty one on either side falls back to our own pid.
  if (!parent_exe.empty() && !own.empty() && parent_exe == own) return platform::parent_pid();
  return platform::current_pid();
}

std::filesystem::path handoff_file_path(const std::filesystem::path& temp_dir, int launcher_pid) {
  // The random suffix keeps two hand-off files from the same launcher pid apart.
  return temp_dir / std::string(config::UPDATE_TEMP_DIR_NAME) / "ui-handoff" /
         (std::to_string(launcher_pid) + "-" + core::random_hex(16) + ".json");
}

void run_output_reader(const OutputReaderConfig& c) {
  platform::LineReader reader(c.child->output_fd());
  while (auto line = reader.next_line()) {
    // The child's output is UTF-8; a stray invalid byte must never stop the
    // reader, or the pipe fills up and the child hangs.
    auto text = core::utf8_replace_invalid(*line);
    c.tail->add(text);
    core::console_line(CHILD_OUTPUT_TAG + text);
    if (c.ready_signal && is_server_ready_line(text, c.port)) c.ready_signal->raise();
  }
  // After a requested shutdown or an issue already reported, the pipe's end is expected, so no
  // exit status is waited for.
  if (c.flags->shutdown_requested || c.flags->issue_logged) return;
  // The pipe can close a moment before the process is gone; wait a little for
  // the status rather than missing a hand-off exit or a crash.
  auto status = c.child->wait_exit(c.exit_status_wait);
  // The hand-off exit code means the updater takes over: the launcher ends with status 0 through
  // the injected exit_process instead of reporting a crash.
  if (status && *status == config::UPDATE_HANDOFF_EXIT_CODE && !c.flags->shutdown_requested) {
    c.exit_process(0);
    return;
  }
  // exchange(true) claims the report, so only one thread sharing these flags writes a diagnostic
  // for this child; a wait that timed out without a status reports nothing.
  if (!status || c.flags->shutdown_requested || c.flags->issue_logged.exchange(true)) return;
  auto id = write_child_diagnostic(c.diagnostics, EVENT_CHILD_EXITED, {{"phase", "runtime"}}, c.port, status, *c.tail);
  // Prints "无" when the diagnostic could not be written.
  core::console_line("[启动] 后端服务已退出，退出码 " + std::to_string(*status) + "，诊断编号 " + id.value_or("无"));
}

}  // namespace lumidrel::shell
