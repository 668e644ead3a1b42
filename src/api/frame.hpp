#pragma once
// The HTTP frame every route shares: routing with path parameters, the guard
// chain, the signed session cookie, the allowed page origins, the Host check,
// the JSON reply convention and the one place where failures become replies.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "jobs/admission.hpp"

namespace lumidrel::api {

using nlohmann::json;
using core::AppError;

// ---- session ---------------------------------------------------------------------
// Session fields travel in the cookie itself, signed with the session secret, so
// they survive a restart of the server as long as the secret does.
class Session {
 public:
  Session() = default;
  explicit Session(json fields) : fields_(std::move(fields)) {}

  bool logged_in() const;
  std::string user_account() const;
  std::string id() const;
  const json& fields() const { return fields_; }
  json get(const std::string& key) const;
  void set(const std::string& key, json value);
  void erase(const std::string& key);
  void clear();
  bool modified() const { return modified_; }

 private:
  json fields_ = json::object();
  bool modified_ = false;
};

class SessionCodec {
 public:
  explicit SessionCodec(std::string secret) : secret_(std::move(secret)) {}
  std::string encode(const json& fields) const;
  // nullopt for anything not signed by us (tampered, foreign, malformed).
  std::optional<json> decode(std::string_view cookie_value) const;

 private:
  std::string secret_;
};

inline constexpr const char* SESSION_COOKIE_NAME = "session";

// ---- the request as a handler sees it -----------------------------------------
struct RequestContext {
  RequestContext(const httplib::Request& rq, httplib::Response& rs, Session& s,
                 std::map<std::string, std::string> path_params = {}, const httplib::ContentReader* rdr = nullptr)
      : req(rq), res(rs), session(s), params(std::move(path_params)), reader(rdr) {}

  const httplib::Request& req;
  httplib::Response& res;
  Session& session;
  std::map<std::string, std::string> params;  // path parameters by name
  const httplib::ContentReader* reader = nullptr;

  std::string header(const std::string& name) const;
  std::string client_key() const { return req.remote_addr; }
  // Reads the body once (later calls return the same text). A body longer than
  // max_bytes is refused with 413 without reading the rest.
  const std::string& body(std::size_t max_bytes = SIZE_MAX, const std::string& too_large_message = "请求数据过大");
  // The body as a JSON object; 400 "请求数据无效" when empty or null, 400 when not
  // JSON at all.
  json json_object();
  // The body parsed as JSON if possible, else nullopt; never throws on bad JSON.
  std::optional<json> json_lenient(std::size_t max_bytes = SIZE_MAX);
  // Whether body() has already read the body (so reading it again costs nothing).
  bool body_read() const { return body_.has_value(); }

 private:
  std::optional<std::string> body_;
};

// ---- replies ------------------------------------------------------------------------
void reply_json(httplib::Response& res, int status, const json& body);
// {"error": message[, "code": code]} with extra members merged in.
void reply_error(httplib::Response& res, int status, const std::string& message, const std::string& code = {},
                 const json& extra = json::object());

// Reads a boolean request field the way every route does.
bool _parse_bool(const json* value, bool default_value);
inline bool _parse_bool(const json& obj, const std::string& key, bool default_value) {
  if (!obj.is_object() || !obj.contains(key)) return default_value;
  return _parse_bool(&obj.at(key), default_value);
}

// ---- guards -----------------------------------------------------------------------
using Next = std::function<void()>;
using Guard = std::function<void(RequestContext&, const Next&)>;
using Handler = std::function<void(RequestContext&)>;

// Answers whether a client may spend one more request of a limiter's budget;
// a refusal carries the whole seconds to wait.
using RateLimitCheck =
    std::function<std::optional<int>(const std::string& limiter, int budget, const std::string& client)>;

// ---- router -----------------------------------------------------------------------
struct Route {
  std::vector<std::string> methods;
  std::string pattern;
  std::regex regex;
  std::vector<std::string> param_names;
  std::vector<Guard> guards;
  Handler handler;
};

class Router {
 public:
  // pattern: "/api/x/<name>/<int:index>/<path:rest>".
  void add(std::vector<std::string> methods, const std::string& pattern, std::vector<Guard> guards, Handler handler);

  struct Match {
    const Route* route = nullptr;
    std::map<std::string, std::string> params;
    bool path_matched = false;  // some route had this path, with another method
  };
  Match match(const std::string& method, const std::string& path) const;

 private:
  std::vector<std::unique_ptr<Route>> routes_;
};


// ---- the application ---------------------------------------------------------------
struct FrameOptions {
  int port = 5000;
  std::string session_secret;
  std::vector<std::string> allowed_origins;
  // The program's admission counter; an application without one keeps its own.
  jobs::ProcessingAdmission* admission = nullptr;
};

// Called for a failure that no route turned into a reply; returns the
// diagnostic id shown to the user.
using UnhandledErrorHook = std::function<std::string(RequestContext&, const std::exception&)>;

class ApiApp {
 public:
  explicit ApiApp(FrameOptions options);

  Router& router() { return router_; }
  const std::string& app_nonce() const { return nonce_; }
  jobs::ProcessingAdmission& admission() { return *admission_; }

  // Guards bound to this application.
  Guard require_login() const;
  Guard require_app_nonce() const;
  Guard rate_limit(const std::string& limiter) const;
  Guard require_processing_admission();

  void set_rate_limit_check(RateLimitCheck check) { rate_check_ = std::move(check); }
  void set_unhandled_error_hook(UnhandledErrorHook hook) { unhandled_hook_ = std::move(hook); }

  // Runs one request through Host check, CORS, session, routing, guards and the
  // handler. Public so the frame can be exercised without sockets.
  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);

  // Installs the frame on a server (every method, every path).
  void mount(httplib::Server& server);

 private:
  bool host_allowed(const httplib::Request& req) const;
  void apply_cors(const httplib::Request& req, httplib::Response& res) const;

  FrameOptions options_;
  SessionCodec codec_;
  std::string nonce_;
  Router router_;
  jobs::ProcessingAdmission own_admission_;
  jobs::ProcessingAdmission* admission_;
  RateLimitCheck rate_check_;
  UnhandledErrorHook unhandled_hook_;
};

// A task queue that never starves: an idle worker takes the next connection,
// and when none is idle a new one starts, so a request that holds its thread
// for minutes never delays requests on other connections.
class GrowingTaskQueue : public httplib::TaskQueue {
 public:
  explicit GrowingTaskQueue(std::size_t max_threads = 512);
  ~GrowingTaskQueue() override;
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Binds 127.0.0.1:port with a plain SO_REUSEADDR socket (no port sharing, so a
// port already in use is detected). Returns false when binding fails.
bool bind_loopback(httplib::Server& server, int port);

}  // namespace lumidrel::api
