/*
 * Provides the HTTP frame every route runs in: signed session cookies, a per-request context with
 * lazily read bodies, JSON replies, a regex router with guards, and a growing worker pool for the
 * server. handle is the single path for each request: host check, CORS and preflight, session
 * decode from the cookie, route match, the guard chain and then the handler, error replies, and
 * finally a new cookie when the session changed. mount sends every method through handle; methods
 * that carry a body get a content reader, so nothing is read until a handler asks.
 */
#include "api/frame.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "config/config.hpp"
#include "core/console.hpp"
#include "core/crypto.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"

namespace lumidrel::api {

namespace config = lumidrel::config;
namespace core = lumidrel::core;

// ---- session ---------------------------------------------------------------------

bool Session::logged_in() const {
  auto it = fields_.find("logged_in");
  // Only a stored boolean true counts; a string "true" or the number 1 does not.
  return it != fields_.end() && it->is_boolean() && it->get<bool>();
}

std::string Session::user_account() const {
  auto it = fields_.find("user_account");
  return it != fields_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Session::id() const {
  auto it = fields_.find("_id");
  return it != fields_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json Session::get(const std::string& key) const {
  auto it = fields_.find(key);
  return it == fields_.end() ? json() : *it;
}

void Session::set(const std::string& key, json value) {
  fields_[key] = std::move(value);
  // Marks the session so handle re-signs the cookie after the request.
  modified_ = true;
}

void Session::erase(const std::string& key) {
  if (fields_.erase(key)) modified_ = true;
}

void Session::clear() {
  // Clearing an already empty session leaves it unmodified, so no expiring cookie is sent.
  if (!fields_.empty()) modified_ = true;
  fields_ = json::object();
}

namespace {
// Domain-separates the cookie signature from every other use of the secret.
constexpr std::string_view kCookieSalt = "lumidrel.session.v1.";
}  // namespace

std::string SessionCodec::encode(const json& fields) const {
  // The cookie value is base64url of the JSON, a dot, then base64url of HMAC-SHA256 over the salt
  // plus that payload, both unpadded.
  auto payload = core::base64url_encode(core::dump_api(fields), false);
  auto sig = core::base64url_encode(core::hmac_sha256(secret_, std::string(kCookieSalt) + payload), false);
  return payload + "." + sig;
}

std::optional<json> SessionCodec::decode(std::string_view cookie_value) const {
  // Split at the last dot, which base64url text never contains. An empty secret rejects every
  // cookie.
  auto dot = cookie_value.rfind('.');
  if (dot == std::string_view::npos || secret_.empty()) return std::nullopt;
  auto payload = cookie_value.substr(0, dot);
  auto sig = cookie_value.substr(dot + 1);
  auto expected = core::base64url_encode(core::hmac_sha256(secret_, std::string(kCookieSalt) + std::string(payload)), false);
  // The signature is compared in constant time before the payload is decoded, so a cookie with a
  // wrong signature never reaches the JSON parser.
  if (!core::constant_time_equals(sig, expected)) return std::nullopt;
  try {
    auto j = json::parse(core::base64url_decode(payload));
    // A correctly signed payload that is not a JSON object still gives no session.
    if (!j.is_object()) return std::nullopt;
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- request context -------------------------------------------------------------

std::string RequestContext::header(const std::string& name) const {
  return req.has_header(name.c_str()) ? req.get_header_value(name.c_str()) : std::string();
}

const std::string& RequestContext::body(std::size_t max_bytes, const std::string& too_large_message) {
  // Cached after the first read: later calls return it whatever max_bytes they pass, so the first
  // caller's limit is the one applied.
  if (body_) return *body_;
  std::string data;
  if (reader) {
    bool too_large = false;
    (*reader)([&](const char* d, std::size_t n) {
      // Stops the stream as soon as the total would pass the limit, so an oversized upload is
      // never held whole in memory.
      if (data.size() + n > max_bytes) {
        too_large = true;
        return false;
      }
      data.append(d, n);
      return true;
    });
    if (too_large) throw AppError(413, too_large_message);
  } else {
    // Without a reader the server already holds the whole body; only its size is checked.
    if (req.body.size() > max_bytes) throw AppError(413, too_large_message);
    data = req.body;
  }
  body_ = std::move(data);
  return *body_;
}

json RequestContext::json_object() {
  const auto& text = body();
  // Whitespace-only text and the literal null both count as missing data; any non-object, such as
  // an array, is rejected.
  if (core::trim(text).empty()) throw AppError(400, "请求数据无效");
  json j;
  try {
    j = json::parse(text);
  } catch (const std::exception&) {
    throw AppError(400, "请求数据不是有效的 JSON");
  }
  if (j.is_null()) throw AppError(400, "请求数据无效");
  if (!j.is_object()) throw AppError(400, "请求数据无效");
  return j;
}

std::optional<json> RequestContext::json_lenient(std::size_t max_bytes) {
  try {
    const auto& text = body(max_bytes);
    return json::parse(text);
  } catch (const AppError&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- replies ------------------------------------------------------------------------

void reply_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(core::dump_api(body), "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& message, const std::string& code,
                 const json& extra) {
  // Extra fields go in first, so error and code always override them; code is left out when empty.
  json body = extra.is_object() ? extra : json::object();
  body["error"] = message;
  if (!code.empty()) body["code"] = code;
  reply_json(res, status, body);
}

// Loose truthiness for page values. A missing value gives the default; numbers are true when
// non-zero; strings are trimmed and matched without regard to case. Any other non-empty string,
// such as "maybe", is true. Null is false, and arrays and objects are true when non-empty.
bool _parse_bool(const json* value, bool default_value) {
  if (!value) return default_value;
  const json& v = *value;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) {
    auto t = core::to_lower_ascii(core::trim(v.get<std::string>()));
    if (t == "1" || t == "on" || t == "yes" || t == "true") return true;
    if (t.empty() || t == "0" || t == "no" || t == "off" || t == "false") return false;
    return true;
  }
  if (v.is_null()) return false;
  // Lists and objects: true when non-empty.
  return !v.empty();
}

// ---- router -----------------------------------------------------------------------

namespace {

struct Segment {
  enum Kind { Literal, Name, Int, Path } kind;
  std::string text;  // literal text or parameter name
};

std::vector<Segment> parse_pattern(const std::string& pattern) {
  std::vector<Segment> out;
  // Splits after the leading character, so patterns must start with "/". "<x>", "<int:x>" and
  // "<path:x>" become parameters; "<>" is too short and stays literal.
  for (auto& part : core::split(pattern.substr(1), '/')) {
    if (part.size() > 2 && part.front() == '<' && part.back() == '>') {
      auto inner = part.substr(1, part.size() - 2);
      if (inner.rfind("int:", 0) == 0) out.push_back({Segment::Int, inner.substr(4)});
      else if (inner.rfind("path:", 0) == 0) out.push_back({Segment::Path, inner.substr(5)});
      else out.push_back({Segment::Name, inner});
    } else {
      out.push_back({Segment::Literal, part});
    }
  }
  return out;
}

// Escapes regex metacharacters so that a literal segment such as "v1.0" matches only itself.
std::string regex_escape(const std::string& s) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : s) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

void Router::add(std::vector<std::string> methods, const std::string& pattern, std::vector<Guard> guards,
                 Handler handler) {
  auto r = std::make_unique<Route>();
  r->methods = std::move(methods);
  r->pattern = pattern;
  // Patterns become anchored expressions; a "path:" part may span segments and
  // is only ever the last part of a pattern.
  std::string rx;
  // Example: "/api/files/<int:id>/<path:rest>" becomes "/api/files/([0-9]+)/(.+)", with parameter
  // names id and rest in capture order.
  for (const auto& seg : parse_pattern(pattern)) {
    rx += '/';
    switch (seg.kind) {
      case Segment::Literal: rx += regex_escape(seg.text); break;
      case Segment::Name: rx += "([^/]+)"; r->param_names.push_back(seg.text); break;
      case Segment::Int: rx += "([0-9]+)"; r->param_names.push_back(seg.text); break;
      case Segment::Path: rx += "(.+)"; r->param_names.push_back(seg.text); break;
    }
  }
  if (pattern == "/") rx = "/";
  r->regex = std::regex(rx, std::regex::ECMAScript | std::regex::optimize);
  r->guards = std::move(guards);
  r->handler = std::move(handler);
  routes_.push_back(std::move(r));
}

// Routes are tried in registration order, and the first whose path and method both match wins; a
// GET route also serves HEAD. A path that matched only under other methods is flagged, so handle
// answers 405 rather than 404.
Router::Match Router::match(const std::string& method, const std::string& path) const {
  Match m;
  std::smatch sm;
  for (const auto& r : routes_) {
    if (!std::regex_match(path, sm, r->regex)) continue;
    bool method_ok = false;
    for (const auto& mth : r->methods)
      if (mth == method || (method == "HEAD" && mth == "GET")) method_ok = true;
    if (!method_ok) {
      m.path_matched = true;
      continue;
    }
    m.route = r.get();
    // Captures are stored by name in pattern order; sm[0] is the whole path, so the first
    // parameter is sm[1].
    for (std::size_t i = 0; i < r->param_names.size(); ++i) m.params[r->param_names[i]] = sm[i + 1].str();
    return m;
  }
  return m;
}

// ---- application -------------------------------------------------------------------

ApiApp::ApiApp(FrameOptions options)
    : options_(std::move(options)),
      codec_(options_.session_secret),
      // 32 random bytes, URL-safe base64 without padding: 43 characters.
      nonce_(core::base64url_encode(core::random_bytes(32), false)),
      admission_(options_.admission ? options_.admission : &own_admission_) {
  // Default hook until one is installed: logs the failure to the console with a random id and
  // returns that id for the 500 reply.
  unhandled_hook_ = [](RequestContext& ctx, const std::exception& e) {
    auto id = core::random_hex(6);
    core::console_line("[诊断] 未处理的错误 " + ctx.req.method + " " + ctx.req.path + " (" + id + "): " + e.what());
    return id;
  };
}

Guard ApiApp::require_login() const {
  return [](RequestContext& ctx, const Next& next) {
    // Replying without calling next ends the guard chain, so the handler never runs.
    if (!ctx.session.logged_in()) return reply_error(ctx.res, 401, "请先登录", "NO_LOGIN");
    next();
  };
}

Guard ApiApp::require_app_nonce() const {
  return [this](RequestContext& ctx, const Next& next) {
    // The nonce is a fresh random value for each ApiApp and is compared in constant time; a
    // request without the header fails.
    if (!core::constant_time_equals(ctx.header("X-App-Nonce"), nonce_))
      return reply_json(ctx.res, 401, {{"success", false}, {"error", "缺少有效凭据"}});
    next();
  };
}

Guard ApiApp::rate_limit(const std::string& limiter) const {
  // The budget is looked up once, when the guard is made. With no rate check installed, every
  // request passes; a returned wait in seconds means 429 with Retry-After.
  int budget = config::rate_limit_budget(limiter);
  return [this, limiter, budget](RequestContext& ctx, const Next& next) {
    if (rate_check_) {
      if (auto wait = rate_check_(limiter, budget, ctx.client_key())) {
        ctx.res.set_header("Retry-After", std::to_string(*wait));
        return reply_json(ctx.res, 429, {{"error", "请求过于频繁，请稍后再试"}, {"retry_after", *wait}});
      }
    }
    next();
  };
}

Guard ApiApp::require_processing_admission() {
  return [this](RequestContext& ctx, const Next& next) {
    // Released however the handler ends, so the active count stays exact.
    jobs::AdmissionTicket ticket(*admission_);
    // When admission is refused, the handler never runs and the page gets the UPDATE_RESTARTING
    // code.
    if (!ticket.entered()) return reply_error(ctx.res, 503, "软件正在重启更新，暂不接受新任务", "UPDATE_RESTARTING");
    next();
  };
}

bool ApiApp::host_allowed(const httplib::Request& req) const {
  auto host = core::to_lower_ascii(req.get_header_value("Host"));
  auto port = std::to_string(options_.port);
  return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

void ApiApp::apply_cors(const httplib::Request& req, httplib::Response& res) const {
  if (!req.has_header("Origin")) return;
  auto origin = req.get_header_value("Origin");
  // Only an exact origin match gets CORS headers; other origins get none, so the browser withholds
  // the reply from their pages.
  for (const auto& allowed : options_.allowed_origins) {
    if (origin == allowed) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Access-Control-Allow-Credentials", "true");
      res.set_header("Vary", "Origin");
      return;
    }
  }
}

namespace {
std::optional<std::string> cookie_value(const httplib::Request& req, std::string_view name) {
  // Scans every Cookie header and returns the first pair whose trimmed name matches.
  auto n = req.get_header_value_count("Cookie");
  for (std::size_t i = 0; i < n; ++i) {
    for (auto& part : core::split(req.get_header_value("Cookie", i), ';')) {
      auto kv = core::trim(part);
      auto eq = kv.find('=');
      if (eq != std::string_view::npos && core::trim(kv.substr(0, eq)) == name) return std::string(core::trim(kv.substr(eq + 1)));
    }
  }
  return std::nullopt;
}
}  // namespace

void ApiApp::handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  // A page served from any other host name (for example one re-pointed at
  // 127.0.0.1) must not read the nonce or reach the routes.
  if (!host_allowed(req)) return reply_error(res, 403, "请求来源无效", "BAD_HOST");
  apply_cors(req, res);
  // A preflight is answered 204 before any session or route work; the allow headers are added only
  // when the origin was accepted above.
  if (req.method == "OPTIONS" && req.has_header("Origin") && req.has_header("Access-Control-Request-Method")) {
    if (res.has_header("Access-Control-Allow-Origin")) {
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Content-Type, X-App-Nonce");
    }
    res.status = 204;
    return;
  }

  Session session;
  if (auto c = cookie_value(req, SESSION_COOKIE_NAME)) {
    // A cookie with a bad signature or payload is ignored, leaving an empty session rather than
    // raising an error.
    if (auto fields = codec_.decode(*c)) session = Session(std::move(*fields));
  }

  auto m = router_.match(req.method, req.path);
  if (!m.route) {
    if (m.path_matched) return reply_error(res, 405, "请求方法不允许");
    return reply_error(res, 404, "接口不存在");
  }

  RequestContext ctx(req, res, session, std::move(m.params), reader);
  const auto& guards = m.route->guards;
  // Each guard receives a next that runs the following guard, and the last next calls the handler,
  // so guards nest in list order.
  std::function<void(std::size_t)> run = [&](std::size_t i) {
    if (i == guards.size()) return m.route->handler(ctx);
    guards[i](ctx, [&] { run(i + 1); });
  };
  try {
    run(0);
  } catch (const AppError& e) {
    // Expected failures become their own status, message, code and extra fields.
    reply_error(res, e.status(), e.what(), e.code(), e.extra());
  } catch (const std::exception& e) {
    std::string id;
    try {
      // Even when the hook itself fails, the reply is still a 500, just with an empty diag_id.
      id = unhandled_hook_(ctx, e);
    } catch (...) {
    }
    reply_json(res, 500, {{"error", "服务器内部错误"}, {"diag_id", id}});
  }

  // Runs after the error replies as well, so a session change made before a failure is still sent.
  if (session.modified()) {
    const std::string attrs = "; Path=/; HttpOnly; SameSite=Lax";
    // An emptied session expires the cookie instead of signing an empty object.
    if (session.fields().empty())
      res.set_header("Set-Cookie", std::string(SESSION_COOKIE_NAME) + "=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0" + attrs);
    else
      res.set_header("Set-Cookie", std::string(SESSION_COOKIE_NAME) + "=" + codec_.encode(session.fields()) + attrs);
  }
}

namespace {
// Byte ranges are answered by the file replies themselves, which check them
// against the file and If-Range. httplib 0.11 would otherwise cut every reply
// (error bodies included) by the request's Range header, with no bound
// check; so the ranges it parsed are taken off the request. The request
// object is the server's own non-const one, handed to us as const.
void take_ranges_off(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }
}  // namespace

void ApiApp::mount(httplib::Server& server) {
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    take_ranges_off(req);
    handle(req, res, nullptr);
  };
  auto with_reader = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    take_ranges_off(req);
    handle(req, res, &reader);
  };
  server.Get(".*", plain);
  server.Options(".*", plain);
  server.Post(".*", httplib::Server::HandlerWithContentReader(with_reader));
  server.Put(".*", httplib::Server::HandlerWithContentReader(with_reader));
  server.Patch(".*", httplib::Server::HandlerWithContentReader(with_reader));
  server.Delete(".*", httplib::Server::HandlerWithContentReader(with_reader));
}

// ---- task queue --------------------------------------------------------------------

struct GrowingTaskQueue::State {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable done_cv;
  std::deque<std::function<void()>> jobs;
  // idle counts workers waiting for a job; threads counts all live workers and is capped by
  // max_threads.
  std::size_t idle = 0;
  std::size_t threads = 0;
  std::size_t max_threads = 0;
  bool stopping = false;
};

// State lives behind a shared_ptr that each detached worker also holds, so a worker may finish
// after the queue object is gone.
GrowingTaskQueue::GrowingTaskQueue(std::size_t max_threads) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads;
}

GrowingTaskQueue::~GrowingTaskQueue() { shutdown(); }

void GrowingTaskQueue::enqueue(std::function<void()> fn) {
  auto st = state_;
  std::unique_lock lk(st->mu);
  if (st->stopping) return;
  st->jobs.push_back(std::move(fn));
  // When the idle workers outnumber or equal the queued jobs, one is woken instead of a thread
  // being started.
  if (st->idle >= st->jobs.size()) {
    st->cv.notify_one();
    return;
  }
  if (st->threads >= st->max_threads) return;  // waits for the next free worker
  ++st->threads;
  std::thread([st] {
    std::unique_lock lk2(st->mu);
    while (true) {
      ++st->idle;
      // A worker left idle for a while retires so the thread count follows load.
      bool has_job = st->cv.wait_for(lk2, std::chrono::seconds(30), [&] { return st->stopping || !st->jobs.empty(); });
      --st->idle;
      // Leaves on timeout, or on shutdown with nothing queued; jobs queued before shutdown are
      // still run first.
      if (!has_job || st->jobs.empty()) break;
      auto job = std::move(st->jobs.front());
      st->jobs.pop_front();
      // The lock is released while the job runs so that enqueue and other workers are not blocked;
      // exceptions from a job are swallowed so the worker survives.
      lk2.unlock();
      try {
        job();
      } catch (...) {
      }
      lk2.lock();
    }
    --st->threads;
    st->done_cv.notify_all();
  }).detach();
}

void GrowingTaskQueue::shutdown() {
  auto st = state_;
  std::unique_lock lk(st->mu);
  // A repeat call after every worker has left returns at once; otherwise new jobs are refused from
  // here on and waiting workers are woken.
  if (st->stopping && st->threads == 0) return;
  st->stopping = true;
  st->cv.notify_all();
  // Connections finish quickly once the listener is closed; a request that is
  // still running minutes-long work is not waited for beyond a short grace.
  st->done_cv.wait_for(lk, std::chrono::milliseconds(500), [&] { return st->threads == 0; });
}

bool bind_loopback(httplib::Server& server, int port) {
  int listening = -1;
  // The callback records the listening socket's handle for the second listen below.
  server.set_socket_options([&listening](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Accepted connections inherit this. Without it, a reply written in more
    // than one piece waits for the client's delayed acknowledgement (about
    // 40 ms) on every request after the first of a kept-open connection.
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    listening = sock;
  });
  // Binds to the loopback address only; a failed bind returns false before listen is called again.
  if (!server.bind_to_port("127.0.0.1", port)) return false;
  // httplib listens with a backlog of 5: a burst of new connections (a page
  // loading its modules, many clients at once) would wait for SYN retries of
  // a second and more. Listening again only raises the backlog.
  if (listening >= 0) ::listen(listening, SOMAXCONN);
  return true;
}

}  // namespace lumidrel::api
