#pragma once
// RunningHub's realtime progress feed. Some submissions come with the address
// of a WebSocket feed that pushes percentages, the current node and a status
// while the workflow runs. We check the address, listen on a background
// thread with a small reconnect budget, read each message whatever its shape,
// and turn it into progress updates of the account's process state record.
// When the feed is refused or lost, a notice goes into the record and polling
// carries the progress alone: the task never fails because of the feed.
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "jobs/progress_handle.hpp"
#include "jobs/records.hpp"

namespace lumidrel::cloud {

using nlohmann::ordered_json;

// Keys searched, in any member order, for each part of a message.
inline constexpr std::array<std::string_view, 3> PROGRESS_KEYS = {"percent", "percentage", "progress"};
inline constexpr std::array<std::string_view, 6> NODE_KEYS = {"node_name",   "nodeName", "current_node",
                                                              "currentNode", "node",     "name"};
inline constexpr std::array<std::string_view, 4> STATUS_KEYS = {"status", "state", "event", "type"};
// Reconnects per listener, counted since its last successful connection.
inline constexpr int REALTIME_MAX_RECONNECTS = 2;

inline constexpr std::string_view REALTIME_URL_REFUSED_NOTICE = "实时进度地址未通过校验，已切换为普通进度";
// Followed by the error text.
inline constexpr std::string_view REALTIME_LOST_NOTICE = "实时进度连接中断，已切换为普通进度: ";

// Scheme ws or wss, and a host (lower case) equal to an entry of
// allowed_suffixes or ending in "." and an entry. Addresses the WebSocket
// client would read differently from a browser (a user part, a backslash, ...)
// are refused too.
bool is_allowed_ws_url(std::string_view url, const std::vector<std::string>& allowed_suffixes);

// One feed message, normalised.
struct RealtimeProgressMessage {
  ordered_json raw;               // the parsed message, or the text when it was no JSON
  std::optional<double> percent;  // 0..100; a fraction below 1 is scaled up
  std::optional<std::string> node_name;
  std::optional<std::string> status;
  bool done = false;  // the status says the workflow has finished
};

// A received frame, text or bytes: decoded as UTF-8 with invalid sequences
// replaced, then read as JSON. Text that is no JSON (or nests deeper than the
// service's answers ever do) gives a message with only `raw`, the text.
RealtimeProgressMessage parse_realtime_progress_message(std::string_view message);
// (A text converts to a JSON value as readily as to a view: these say which.)
inline RealtimeProgressMessage parse_realtime_progress_message(const std::string& message) {
  return parse_realtime_progress_message(std::string_view(message));
}
inline RealtimeProgressMessage parse_realtime_progress_message(const char* message) {
  return parse_realtime_progress_message(std::string_view(message));
}
// An already parsed value, used as it is. The searches walk with their own
// stack, so no depth of value runs the thread's stack out.
RealtimeProgressMessage parse_realtime_progress_message(const ordered_json& message);

using RealtimeProgressCallback = std::function<void(const RealtimeProgressMessage&)>;
using RealtimeErrorCallback = std::function<void(const std::string&)>;

// What a listener needs from the settings.
struct RealtimeFeedConfig {
  std::vector<std::string> allowed_host_suffixes;  // ALLOWED_WS_HOST_SUFFIXES
  config::Timings timings;                         // the realtime_* limits and pauses
};

// The handle of one listener: stop() as for every progress handle, and a way
// to know that its thread has let go of its callbacks.
class RealtimeListener : public jobs::RealtimeProgressHandle {
 public:
  using jobs::RealtimeProgressHandle::RealtimeProgressHandle;
  // True once the thread has ended (up to the timeout).
  bool wait_finished(std::chrono::milliseconds timeout) const;
  bool finished() const;
  void mark_finished();  // the listener thread's last act

 private:
  mutable std::mutex finish_mu_;
  mutable std::condition_variable finish_cv_;
  bool finished_ = false;
};

// Starts listening on ws_url for the task: a refused address is reported
// through on_error (REALTIME_URL_REFUSED_NOTICE) and answers null. Otherwise a
// detached thread connects, hands each message to on_progress and ends on a
// message that is `done`, on stop(), or once max_reconnects reconnects in a
// row have failed (reported through on_error with REALTIME_LOST_NOTICE and the
// error). Between attempts it pauses step × failures, at most the cap, and a
// stop ends the pause at once. A message that arrives after stop() is dropped.
// on_error may be empty.
std::shared_ptr<RealtimeListener> start_realtime_progress_listener(const RealtimeFeedConfig& feed, std::string task_id,
                                                                   std::string ws_url,
                                                                   RealtimeProgressCallback on_progress,
                                                                   RealtimeErrorCallback on_error = {},
                                                                   int max_reconnects = REALTIME_MAX_RECONNECTS);

// The feed of one account's running cloud task, written into its process
// state record. The maps must outlive every listener started here (they live
// as long as the program; tests wait for wait_finished).
class RhRealtimeProgress {
 public:
  RhRealtimeProgress(jobs::ProcessStates& states, jobs::BatchItems& results, jobs::ProgressHandles& handles,
                     RealtimeFeedConfig feed);

  // Called right after submission. Without an account or address does
  // nothing. Otherwise stops the account's running listener and starts one
  // for this task, kept in the handles map; answers it (null when the
  // address was refused, which leaves the notice in the record).
  std::shared_ptr<RealtimeListener> start_rh_realtime_progress(const std::string& account, const std::string& task_id,
                                                               const std::string& ws_url);

 private:
  jobs::ProcessStates& states_;
  jobs::BatchItems& results_;
  jobs::ProgressHandles& handles_;
  RealtimeFeedConfig feed_;
};

}  // namespace lumidrel::cloud
