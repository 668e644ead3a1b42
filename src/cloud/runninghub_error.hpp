#pragma once
// How RunningHub failures reach callers. Everything the service does wrong
// (refusals, answers we cannot read, calls that got no usable answer) is a
// RunningHubError: an AppError of kind UpstreamFailure, so a route that lets
// it through answers 502 with the message. A call that timed out has kind
// UpstreamTimeout instead (504). Messages carry the service's own text where
// it gave one, but never an API key nor an address with its query.
#include <string>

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

}  // namespace lumidrel::cloud
