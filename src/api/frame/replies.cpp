/*
 * Writes every JSON reply through one helper that sets the status and serialises the body with
 * core::dump_api. Each public entry guards the range of statuses it accepts. An AppError becomes a
 * reply through http_status, which gives each ErrorKind one status, and through error_body, whose
 * members are laid over the error's extra members.
 */
#include "api/frame/replies.hpp"

#include <stdexcept>

#include "core/json_util.hpp"

namespace lumidrel::api {

using core::ErrorKind;

namespace {

void write_json(Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(core::dump_api(body), "application/json");
}

}  // namespace

void reply_json(Response& res, int status, const nlohmann::json& body) {
  // Accepts 100 to 399 and throws before the response is touched.
  if (status < 100 || status >= 400)
    throw std::logic_error("reply_json answers successes; a failure leaves as an AppError or through reply_failure");
  write_json(res, status, body);
}

void reply_failure(Response& res, int status, const nlohmann::json& body) {
  // Accepts 400 to 599 only.
  if (status < 400 || status > 599) throw std::logic_error("reply_failure takes a failure status");
  write_json(res, status, body);
}

void reply_passed_on(Response& res, int upstream_status, const nlohmann::json& body, int fallback, int accepted_from) {
  // Example with accepted_from 400 and fallback 502: an upstream 200 gives 502, 404 stays 404, and
  // 0 gives 502. The fallback itself is not range-checked.
  write_json(res, upstream_status >= accepted_from && upstream_status <= 599 ? upstream_status : fallback, body);
}

int http_status(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidValue:
      return 400;
    case ErrorKind::Unauthorised:
      return 401;
    case ErrorKind::Forbidden:
      return 403;
    case ErrorKind::NotFound:
      return 404;
    case ErrorKind::MethodNotAllowed:
      return 405;
    case ErrorKind::Conflict:
      return 409;
    case ErrorKind::TooLarge:
      return 413;
    case ErrorKind::RateLimited:
      return 429;
    case ErrorKind::Cancelled:
      return 499;  // the convention of the page for work the user called off
    case ErrorKind::Internal:
      return 500;
    case ErrorKind::UpstreamFailure:
      return 502;
    case ErrorKind::Unavailable:
      return 503;
    case ErrorKind::UpstreamTimeout:
      return 504;
  }
  // Reached only for a value outside the listed enumerators.
  return 500;
}

nlohmann::json error_body(const std::string& message, const std::string& code) {
  nlohmann::json body = {{"error", message}};
  // An empty code leaves "code" out of the body.
  if (!code.empty()) body["code"] = code;
  return body;
}

void reply_error(Response& res, const core::AppError& error) {
  // An extra that is not an object, such as null or an array, is dropped.
  nlohmann::json body = error.extra().is_object() ? error.extra() : nlohmann::json::object();
  // update overwrites matching keys, so "error" always wins over an extra member of that name.
  // "code" wins only when the error has a code; otherwise an extra "code" survives.
  body.update(error_body(error.what(), error.code()));
  write_json(res, http_status(error.kind()), body);
}

}  // namespace lumidrel::api
