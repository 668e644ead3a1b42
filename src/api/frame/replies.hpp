#pragma once
// Replies: JSON bodies in the API's one written form, and failures turned into
// replies. The HTTP status of every kind of failure is decided here alone.
#include <nlohmann/json.hpp>
#include <string>

#include "api/frame/http.hpp"
#include "core/errors.hpp"

namespace lumidrel::api {

// Every reply leaves through one of these, so the status of a failure is
// decided in this unit alone:
// - a success: reply_json;
// - a failure of ours: throw core::AppError (its kind picks the status, its
//   extra members join {"error", "code"}); the frame replies with reply_error;
// - a failure whose body a route's protocol fixes without an "error" member:
//   reply_failure;
// - an outside service's answer handed on as it came: reply_passed_on.

// A success (a status below 400): compact, keys sorted, non-ASCII escaped.
// A failure status here is a programming error and throws std::logic_error.
void reply_json(Response& res, int status, const nlohmann::json& body);

// The status that answers a failure of this kind.
int http_status(core::ErrorKind kind);

// {"error": message[, "code": code]} with the error's extra members merged in,
// under the status of its kind.
void reply_error(Response& res, const core::AppError& error);

// A failure (status 400..599) with a body the route's protocol fixes.
void reply_failure(Response& res, int status, const nlohmann::json& body);

// An outside service's answer passed on: its own status when that is one of
// `accepted_from`..599, else `fallback` (a success status from a service
// whose answer must be a failure here, or no valid status at all).
void reply_passed_on(Response& res, int upstream_status, const nlohmann::json& body, int fallback,
                     int accepted_from = 200);

// The body of a failure reply whose status is not ours to choose (for example
// one passed on from the administration server).
nlohmann::json error_body(const std::string& message, const std::string& code = {});

}  // namespace lumidrel::api
