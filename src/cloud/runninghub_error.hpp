#pragma once
// How RunningHub failures reach callers. Everything the service does wrong
// (refusals, answers we cannot read, calls that got no usable answer) is a
// RunningHubError: an AppError of kind UpstreamFailure, so a route that lets
// it through answers 502 with the message. A call that timed out has kind
// UpstreamTimeout instead (504). Messages carry the service's own text where
// it gave one, but never an API key nor an address with its query.
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace lumidrel::cloud {

class RunningHubError : public core::AppError {
 public:
  explicit RunningHubError(std::string message, core::ErrorKind kind = core::ErrorKind::UpstreamFailure)
      : core::AppError(kind, std::move(message)) {}
};

// A request that got no usable answer: no answer at all, or an HTTP error
// status. The message names the method and path only.
class RunningHubTransportError : public RunningHubError {
 public:
  RunningHubTransportError(std::string message, int http_status, bool timed_out, bool request_sent)
      : RunningHubError(std::move(message),
                        timed_out ? core::ErrorKind::UpstreamTimeout : core::ErrorKind::UpstreamFailure),
        http_status_(http_status),
        timed_out_(timed_out),
        request_sent_(request_sent) {}

  // The error status the service answered with; 0 when no answer came.
  int http_status() const noexcept { return http_status_; }
  bool timed_out() const noexcept { return timed_out_; }
  // false only when the connection failed before any of the request left us.
  bool request_sent() const noexcept { return request_sent_; }

 private:
  int http_status_;
  bool timed_out_;
  bool request_sent_;
};

// The service answered a submission and said no, in its own words (a
// non-zero code): no task was made.
class RunningHubRefusal : public RunningHubError {
 public:
  using RunningHubError::RunningHubError;
};

// Where a task the user paid for can still be found when we stop following
// it: appended to the failures that end a task the service may have run.
inline std::string rh_task_whereabouts(std::string_view task_id) {
  return "（RunningHub 任务 ID: " + std::string(task_id) + "，可在 RunningHub 任务列表中查看）";
}

// Appended to the failure of a submission that may have reached the service:
// it is never sent again (a second paid task), so the user is told to look.
inline constexpr std::string_view RH_SUBMISSION_MAY_HAVE_STARTED =
    "（任务可能已在 RunningHub 开始运行，请在 RunningHub 任务列表中查看，确认前请勿重复提交）";

}  // namespace lumidrel::cloud
