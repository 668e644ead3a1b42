/*
 * Turns replies and core::AppError failures into JSON HTTP responses, mapping each error kind to
 * its status.
 */
#include "api/replies.hpp"

#include "core/json_util.hpp"

namespace lumidrel::api {

using core::ErrorKind;

// The body is serialised with core::dump_api and sent as application/json.
void reply_json(Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(core::dump_api(body), "application/json");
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
  // A kind outside the switch falls back to 500.
  return 500;
}

nlohmann::json error_body(const std::string& message, const std::string& code) {
  nlohmann::json body = {{"error", message}};
  // code is left out when it is empty.
  if (!code.empty()) body["code"] = code;
  return body;
}

void reply_error(Response& res, const core::AppError& error) {
  nlohmann::json body = error.extra().is_object() ? error.extra() : nlohmann::json::object();
  // extra's members are written first and error_body's overwrite them: extra
  // {"error":"x","canceled":true} with message "m" gives error "m" beside canceled true.
  body.update(error_body(error.what(), error.code()));
  reply_json(res, http_status(error.kind()), body);
}

}  // namespace lumidrel::api
