#pragma once
// Diagnostics at the HTTP edge: the page's error reports ("/api/client_error")
// and route diagnostics, which give every unexpected failure of a route a
// diagnostic id written to "client_error.log".
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "api/frame/request_context.hpp"

namespace lumidrel::api {

class ApiApp;

struct DiagnosticDeps {
  std::filesystem::path base_dir;  // BASE_DIR; the working directory when empty
};

// Registers POST "/api/client_error" and makes route diagnostics the
// application's record of every failure that no route turned into a reply.
void register_diagnostic_routes(ApiApp& app, const DiagnosticDeps& deps);

// Writes a diagnostic event for a failure inside a request: extra gains the
// request's path and method (fields given in extra win), request_json is the
// request's JSON body when it is an object and {} otherwise. Returns the id.
std::string write_route_diagnostic(RequestContext& ctx, const std::filesystem::path& base_dir, std::string_view event,
                                   const std::exception* error, std::string_view account,
                                   const json& extra = json::object());

// The event name of an unhandled failure on a path: "/api/login" gives
// "login_unhandled_exception"; paths outside "/api/" give
// "route_unhandled_exception".
std::string unhandled_event_name(std::string_view path);

}  // namespace lumidrel::api
