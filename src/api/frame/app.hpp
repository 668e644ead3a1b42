#pragma once
// The HTTP application: the Host check, the allowed page origins, the session
// cookie, the route tables with their guards, and the one place where
// failures become replies. It knows nothing of sockets: the server unit feeds
// it requests, and tests call handle() directly.
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "api/frame/guards.hpp"
#include "api/frame/http.hpp"
#include "api/frame/router.hpp"
#include "api/frame/session.hpp"
#include "jobs/admission.hpp"

namespace lumidrel::api {

struct FrameOptions {
  int port = 5000;
  std::string session_secret;
  std::vector<std::string> allowed_origins;
  // The program's admission counter; an application without one keeps its own.
  jobs::ProcessingAdmission* admission = nullptr;
};

// Called for a failure that no route turned into a reply; records it and
// returns the diagnostic id shown to the user.
using UnhandledErrorHook = std::function<std::string(RequestContext&, const std::exception&)>;

class ApiApp {
 public:
  explicit ApiApp(FrameOptions options);
  ApiApp(const ApiApp&) = delete;
  ApiApp& operator=(const ApiApp&) = delete;

  // Adds a route table. Entries are tried in the order they were added.
  void add_routes(std::vector<RouteSpec> routes);

  int port() const { return options_.port; }
  const std::string& app_nonce() const { return nonce_; }
  const SessionCodec& session_codec() const { return codec_; }
  jobs::ProcessingAdmission& admission() { return *admission_; }

  // Guards bound to this application (see guards.hpp).
  Guard require_login() const;
  Guard require_app_nonce() const;
  // The limiter's budget comes from the configured rate limits.
  Guard rate_limit(const std::string& limiter) const;
  Guard require_processing_admission();

  void set_rate_limit_check(RateLimitCheck check) { rate_check_ = std::move(check); }
  void set_unhandled_error_hook(UnhandledErrorHook hook) { unhandled_hook_ = std::move(hook); }

  // Runs one request through the Host check, CORS, session, routing, guards
  // and the handler, and leaves the reply in res.
  void handle(const Request& req, Response& res);

  // The checks every request passes before its body is read: the Host, the
  // Origin, and the declared body length against the route's limit. False
  // when it has been answered already (the server then reads no body).
  bool admit(const Request& req, Response& res) const;
  // The registered routes, in the order they are tried.
  std::vector<RouteListing> routes() const { return router_.routes(); }
  // The most body any route reads: the server reads no more on any request.
  std::size_t largest_body_limit() const { return router_.largest_body_limit(); }

 private:
  bool origin_allowed(const std::string& origin) const;
  void apply_cors(const Request& req, Response& res) const;
  void answer_unhandled(RequestContext& ctx, const std::exception& e);

  FrameOptions options_;
  SessionCodec codec_;
  std::string nonce_;
  Router router_;
  jobs::ProcessingAdmission own_admission_;
  jobs::ProcessingAdmission* admission_;
  RateLimitCheck rate_check_;
  UnhandledErrorHook unhandled_hook_;
};

}  // namespace lumidrel::api
