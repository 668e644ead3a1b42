#pragma once
// Replies: JSON bodies in the API's one written form, and failures turned into
// replies. The HTTP status of every kind of failure is decided here alone.
#include <nlohmann/json.hpp>
#include <string>

#include "api/http.hpp"
#include "core/errors.hpp"

namespace lumidrel::api {

// Compact, keys sorted, non-ASCII escaped.
void reply_json(Response& res, int status, const nlohmann::json& body);

// The status that answers a failure of this kind.
int http_status(core::ErrorKind kind);

// {"error": message[, "code": code]} with the error's extra members merged in,
// under the status of its kind.
void reply_error(Response& res, const core::AppError& error);

// The body of a failure reply whose status is not ours to choose (for example
// one passed on from the administration server).
nlohmann::json error_body(const std::string& message, const std::string& code = {});

}  // namespace lumidrel::api
