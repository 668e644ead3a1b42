#include "api/frame/app.hpp"

#include <optional>
#include <stdexcept>
#include <string_view>

#include "api/frame/replies.hpp"
#include "config/config.hpp"
#include "core/console.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

namespace lumidrel::api {

ApiApp::ApiApp(FrameOptions options)
    : options_(std::move(options)),
      codec_(options_.session_secret),
      // 32 random bytes, URL-safe base64 without padding: 43 characters.
      nonce_(core::base64url_encode(core::random_bytes(32), false)),
      admission_(options_.admission ? options_.admission : &own_admission_) {}

void ApiApp::add_routes(std::vector<RouteSpec> routes) {
  for (auto& route : routes) router_.add(std::move(route));
}

Guard ApiApp::require_login() const { return api::require_login(); }

Guard ApiApp::require_app_nonce() const { return api::require_app_nonce(nonce_); }

Guard ApiApp::rate_limit(const std::string& limiter) const {
  return api::rate_limit(rate_check_, limiter, config::rate_limit_budget(limiter));
}

Guard ApiApp::require_processing_admission() { return api::require_processing_admission(*admission_); }

bool ApiApp::origin_allowed(const std::string& origin) const {
  for (const auto& allowed : options_.allowed_origins)
    if (origin == allowed) return true;
  return false;
}

namespace {

// A declared body length; nullopt when there is none, SIZE_MAX when it is no
// number we read (such a request is refused as too large).
std::optional<std::size_t> declared_length(const Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  // The view below points into this copy, which must outlive it.
  const std::string header = req.header("Content-Length");
  const std::string_view text = core::trim(header);
  if (text.empty() || text.size() > 18) return SIZE_MAX;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return SIZE_MAX;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

bool chunked(const Request& req) {
  return core::to_lower_ascii(req.header("Transfer-Encoding")).find("chunked") != std::string::npos;
}

void refuse_body(Response& res) {
  reply_error(res, AppError(ErrorKind::TooLarge, "请求数据过大"));
  // The rest of the body is never read, so the connection cannot carry
  // another request.
  res.set_header("Connection", "close");
}

}  // namespace

bool ApiApp::admit(const Request& req, Response& res) const {
  // A page served from any other host name (for example one re-pointed at
  // 127.0.0.1) must not read the nonce or reach the routes.
  auto host = core::to_lower_ascii(req.header("Host"));
  auto port = std::to_string(options_.port);
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
    reply_error(res, AppError(ErrorKind::Forbidden, "请求来源无效", "BAD_HOST"));
    return false;
  }
  // Any web page the user opens can send requests here; browsers name the
  // page in Origin. Only our own page may act (simple requests such as a
  // text/plain POST reach a server without asking first).
  if (req.has_header("Origin") && !origin_allowed(req.header("Origin"))) {
    reply_error(res, AppError(ErrorKind::Forbidden, "请求来源无效", "BAD_ORIGIN"));
    return false;
  }
  auto m = router_.match(req.method, req.path);
  const std::size_t limit = m.route ? m.route->max_body_bytes : DEFAULT_MAX_BODY_BYTES;
  if (auto n = declared_length(req); n && *n > limit) {
    refuse_body(res);
    return false;
  }
  // Methods without a streamed reader get their body read whole by the
  // server; one of unknown length is not taken at all.
  if (chunked(req) && (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS")) {
    refuse_body(res);
    return false;
  }
  return true;
}

void ApiApp::apply_cors(const Request& req, Response& res) const {
  if (!req.has_header("Origin")) return;
  auto origin = req.header("Origin");
  if (!origin_allowed(origin)) return;
  res.set_header("Access-Control-Allow-Origin", origin);
  res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Vary", "Origin");
}

void ApiApp::answer_unhandled(RequestContext& ctx, const std::exception& e) {
  std::string id;
  try {
    id = unhandled_hook_ ? unhandled_hook_(ctx, e) : core::random_hex(6);
  } catch (...) {
    // The reply still goes out; it only lacks an id to quote.
  }
  // The failure's own text stays in the diagnostic log: it may name paths or
  // values that are not for the page or the console.
  core::console_line("[诊断] 未处理的错误 " + ctx.method() + " " + ctx.path() + " (" + id + ")");
  reply_error(ctx.res, AppError(ErrorKind::Internal, "服务器内部错误", {}, {{"diag_id", id}}));
}

void ApiApp::handle(const Request& req, Response& res) {
  if (!admit(req, res)) return;
  apply_cors(req, res);
  if (req.method == "OPTIONS" && req.has_header("Origin") && req.has_header("Access-Control-Request-Method")) {
    if (res.has_header("Access-Control-Allow-Origin")) {
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Content-Type, X-App-Nonce");
    }
    res.status = 204;
    return;
  }

  Session session = read_session(req, codec_);
  auto m = router_.match(req.method, req.path);
  if (!m.route) {
    // Coded, so the page can tell a route this program lacks from a route
    // that answers 404 about something it looked for.
    if (m.path_matched)
      return reply_error(res, AppError(ErrorKind::MethodNotAllowed, "请求方法不允许", "METHOD_NOT_ALLOWED"));
    return reply_error(res, AppError(ErrorKind::NotFound, "接口不存在", "NOT_FOUND"));
  }

  const RouteSpec& route = *m.route;
  RequestContext ctx(req, res, session, std::move(m.params), route.max_body_bytes);
  std::function<void(std::size_t)> run = [&](std::size_t i) {
    if (i == route.guards.size()) return route.handler(ctx);
    route.guards[i](ctx, [&] { run(i + 1); });
  };
  try {
    run(0);
  } catch (const AppError& e) {
    reply_error(res, e);
  } catch (const std::exception& e) {
    answer_unhandled(ctx, e);
  } catch (...) {
    answer_unhandled(ctx, std::runtime_error("unknown exception"));
  }
  write_session(res, session, codec_);
}

}  // namespace lumidrel::api
