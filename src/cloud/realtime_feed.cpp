/*
 * Turns a RunningHub task's websocket progress feed into progress updates for the account's
 * process state. start_realtime_progress_listener first checks the URL's host against the allowed
 * suffixes. It then runs a detached thread that connects, reconnects after growing pauses, parses
 * each frame into a RealtimeProgressMessage and hands it to a callback, until the feed reports
 * done or the listener is stopped. The listener's finished flag is set when that thread ends.
 * RhRealtimeProgress stops the account's earlier listener, builds callbacks that write progress or
 * a lost-feed notice into the shared maps, and installs the new handle.
 */
#include "cloud/realtime_feed.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "cloud/runninghub_extract.hpp"
#include "core/console.hpp"
#include "core/json_util.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "jobs/process_state.hpp"
#include "net/websocket_client.hpp"

namespace lumidrel::cloud {

namespace {

bool is_feed_number(const ordered_json& v) {
  // JSON booleans are not numbers here (nlohmann agrees); a value built in
  // the program could still hold NaN or infinity.
  return v.is_number() && std::isfinite(v.get<double>());
}

bool is_feed_text(const ordered_json& v) {
  // A string that is blank after stripping does not count, so find_first_value moves on to the
  // next key.
  return v.is_string() && !strip_rh_spaces(v.get_ref<const std::string&>()).empty();
}

std::optional<std::string> feed_text_at(const ordered_json& value, std::span<const std::string_view> keys) {
  const auto* v = find_first_value(value, keys, is_feed_text);
  if (!v) return std::nullopt;
  return std::string(strip_rh_spaces(v->get_ref<const std::string&>()));
}

// Matches a whole word without regard to ASCII case: "Completed" is done, while "done soon" is
// not.
bool is_done_status(const std::string& status) {
  static const std::array<std::string_view, 7> done_words = {"done",     "finish",    "success",  "complete",
                                                             "finished", "completed", "succeeded"};
  const auto lower = core::to_lower_ascii(status);
  return std::find(done_words.begin(), done_words.end(), lower) != done_words.end();
}

RealtimeProgressMessage normalise_feed_message(ordered_json raw) {
  RealtimeProgressMessage m;
  if (const auto* p = find_first_value(raw, PROGRESS_KEYS, is_feed_number)) {
    double percent = p->get<double>();
    // A value below 1 is read as a fraction: 0.45 becomes 45. Exactly 1 stays 1 percent.
    if (percent >= 0 && percent < 1) percent *= 100;
    // Out-of-range values are pinned: 150 becomes 100 and -5 becomes 0.
    m.percent = std::clamp(percent, 0.0, 100.0);
  }
  m.node_name = feed_text_at(raw, NODE_KEYS);
  m.status = feed_text_at(raw, STATUS_KEYS);
  // Done is decided by the status text alone, never by the percentage reaching 100.
  m.done = m.status && is_done_status(*m.status);
  m.raw = std::move(raw);
  return m;
}

// "AI处理中...({node_name}) {percent:.1f}%" and its shorter forms; nothing
// when the message carries neither.
std::optional<std::string> realtime_page_message(std::optional<double> percent,
                                                 const std::optional<std::string>& node_name) {
  std::string text;
  if (percent) {
    char buf[32];
    // One decimal: 45.67 prints as "45.7%".
    std::snprintf(buf, sizeof buf, "%.1f%%", *percent);
    text = buf;
  }
  if (node_name && percent) return "AI处理中...(" + *node_name + ") " + text;
  if (percent) return "AI处理中... " + text;
  if (node_name) return "AI处理中...(" + *node_name + ")";
  return std::nullopt;
}

void run_realtime_listener(const std::shared_ptr<RealtimeListener>& listener, const RealtimeFeedConfig& feed,
                           const std::string& ws_url, const RealtimeProgressCallback& on_progress,
                           const RealtimeErrorCallback& on_error, int max_reconnects) {
  const auto& t = feed.timings;
  int failures = 0;
  // failures counts consecutive failures; it is reset on each successful connect. With
  // max_reconnects 3, up to four attempts in a row fail before giving up.
  while (!listener->stopped() && failures <= max_reconnects) {
    try {
      net::WebSocketClient client;
      client.connect(ws_url, t.realtime_connect_timeout);
      failures = 0;
      while (!listener->stopped()) {
        auto frame = client.receive(t.realtime_receive_timeout);
        // The receive timeout bounds how long a stop can go unnoticed while the feed is quiet.
        if (!frame) continue;  // a quiet feed: look at the flag and wait on
        // Whoever stopped us may already have finished the task or started
        // the next one: a stopped listener applies nothing more.
        if (listener->stopped()) return;
        const auto message = parse_realtime_progress_message(frame->data);
        on_progress(message);
        // A done message ends the listener without reconnecting.
        if (message.done) return;
      }
      // Reached only once the listener has been stopped.
      return;
    } catch (const std::exception& e) {
      ++failures;
      if (listener->stopped()) return;
      if (failures > max_reconnects) {
        // The error callback runs only when the reconnects are used up, not on a stop.
        if (on_error) on_error(std::string(REALTIME_LOST_NOTICE) + e.what());
        return;
      }
      // The pause grows linearly and is capped: with a 1 s step, the third failure waits 3 s
      // unless the cap is lower.
      const auto pause = std::min(t.realtime_reconnect_pause_step * failures, t.realtime_reconnect_pause_max);
      // Returns early when the listener is stopped during the pause.
      if (listener->wait_stopped(pause)) return;
    }
  }
}

}  // namespace

bool is_allowed_ws_url(std::string_view url, const std::vector<std::string>& allowed_suffixes) {
  const auto parsed = net::parse_websocket_url(url);
  if (!parsed) return false;
  const std::string& host = parsed->host;
  for (const auto& entry : allowed_suffixes) {
    const auto suffix = core::to_lower_ascii(entry);
    // Empty entries are skipped, so they never match every host.
    if (suffix.empty()) continue;
    if (host == suffix) return true;
    // A subdomain must end in "." plus the suffix: for "example.com", "ws.example.com" passes but
    // "badexample.com" is refused.
    if (host.size() > suffix.size() + 1 && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.')
      return true;
  }
  return false;
}

RealtimeProgressMessage parse_realtime_progress_message(std::string_view message) {
  auto text = core::utf8_replace_invalid(message);
  // Text nested deeper than the limit is not parsed at all. Parsing runs without exceptions, and
  // text that is not JSON yields a message with only raw set: no percent, not done.
  if (!core::json_nested_deeper_than(text, RH_MAX_JSON_NESTING)) {
    auto parsed = ordered_json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) return normalise_feed_message(std::move(parsed));
  }
  RealtimeProgressMessage m;
  m.raw = std::move(text);
  return m;
}

RealtimeProgressMessage parse_realtime_progress_message(const ordered_json& message) {
  return normalise_feed_message(message);
}

bool RealtimeListener::wait_finished(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(finish_mu_);
  // The predicate covers a finish that happened before the wait and spurious wakeups; the result
  // is false on timeout.
  return finish_cv_.wait_for(lk, timeout, [&] { return finished_; });
}

bool RealtimeListener::finished() const {
  std::lock_guard lk(finish_mu_);
  return finished_;
}

void RealtimeListener::mark_finished() {
  {
    std::lock_guard lk(finish_mu_);
    finished_ = true;
  }
  // Notifies after releasing the lock, so woken waiters do not block on it.
  finish_cv_.notify_all();
}

std::shared_ptr<RealtimeListener> start_realtime_progress_listener(const RealtimeFeedConfig& feed, std::string task_id,
                                                                   std::string ws_url,
                                                                   RealtimeProgressCallback on_progress,
                                                                   RealtimeErrorCallback on_error, int max_reconnects) {
  if (!is_allowed_ws_url(ws_url, feed.allowed_host_suffixes)) {
    // A refused URL is reported through on_error, and no thread is started.
    if (on_error) on_error(std::string(REALTIME_URL_REFUSED_NOTICE));
    return nullptr;
  }
  auto listener = std::make_shared<RealtimeListener>(std::move(task_id));
  // Detached: a listener must never keep the program from exiting. It owns
  // copies of everything it uses, and the handle tells when it is done.
  std::thread([listener, feed, ws_url = std::move(ws_url), on_progress = std::move(on_progress),
               on_error = std::move(on_error), max_reconnects] {
    try {
      run_realtime_listener(listener, feed, ws_url, on_progress, on_error, max_reconnects);
    } catch (const std::exception& e) {
      core::console_line(std::string("[RH WS] 实时进度线程异常: ") + e.what());
    } catch (...) {
      core::console_line("[RH WS] 实时进度线程异常");
    }
    // Runs after any exception as well, so waiters on the handle are always released.
    listener->mark_finished();
  }).detach();
  return listener;
}

RhRealtimeProgress::RhRealtimeProgress(jobs::ProcessStates& states, jobs::BatchItems& results,
                                       jobs::ProgressHandles& handles, RealtimeFeedConfig feed)
    : states_(states), results_(results), handles_(handles), feed_(std::move(feed)) {}

std::shared_ptr<RealtimeListener> RhRealtimeProgress::start_rh_realtime_progress(const std::string& account,
                                                                                 const std::string& task_id,
                                                                                 const std::string& ws_url) {
  // Empty input returns before the account's current listener is touched.
  if (account.empty() || ws_url.empty()) return nullptr;
  // Stops the account's earlier listener, so one account never has two feeds writing at once.
  jobs::stop_progress_handle(handles_, account);

  // The callbacks hold the shared maps, not this object: the listener may
  // outlive whoever started it.
  auto on_progress = [&states = states_, &results = results_, account, task_id](const RealtimeProgressMessage& m) {
    std::optional<double> percent;
    if (m.percent) percent = core::progress_percent(*m.percent);
    jobs::ProgressUpdate u;
    u.stage = "polling";
    u.message = realtime_page_message(percent, m.node_name);
    u.percent = percent;
    // The source is set only when the message carried a percentage.
    if (percent) u.source = "websocket";
    u.node_name = m.node_name;
    u.task_id = task_id;
    jobs::set_process_progress(states, results, account, u);
  };
  auto on_error = [&states = states_, account, task_id](const std::string& notice) {
    jobs::note_realtime_unavailable(states, account, task_id, notice);
    core::console_line("[RH WS] " + notice);
  };
  auto listener = start_realtime_progress_listener(feed_, task_id, ws_url, std::move(on_progress), std::move(on_error));
  // A handle is installed only when a thread started; on refusal on_error has already recorded the
  // feed as unavailable.
  if (listener) jobs::install_progress_handle(handles_, account, listener);
  return listener;
}

}  // namespace lumidrel::cloud
