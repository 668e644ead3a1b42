/*
 * Turns failures into diagnostic events: the page posts its own error reports, and unhandled route
 * failures are recorded with the request's method, path and JSON body. A report body is bounded by
 * its declared length and then by a bounded read, redacted, and size-bounded before the event is
 * written. The reply carries the event id. Registering also replaces the application's
 * unhandled-error hook, so from then on the 500 reply's id is that of a written event.
 */
#include "api/diagnostic_routes.hpp"

#include <charconv>

#include "api/frame/frame.hpp"
#include "core/text.hpp"
#include "storage/diagnostics.hpp"

namespace lumidrel::api {

using storage::ordered_json;

namespace {

constexpr std::size_t kMaxReportAccountLength = 128;
// A route diagnostic reads a body its handler left unread only when it is
// JSON of modest size; an upload is never read just to be logged.
constexpr std::size_t kMaxRouteDiagnosticBody = 65536;

std::optional<std::uint64_t> declared_length(const RequestContext& ctx) {
  auto text = ctx.header("Content-Length");
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  // A missing, non-numeric or partly numeric header such as "12a" gives no length, leaving the
  // bounded read to decide.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

ordered_json request_object(RequestContext& ctx) {
  try {
    const std::string* text = nullptr;
    // A body the handler already read is reused; otherwise only a JSON-typed one is read, up to 64
    // KiB. Any failure, including an oversized body, yields {}.
    if (ctx.body_at_hand()) {
      text = &ctx.body();
    } else if (core::to_lower_ascii(ctx.header("Content-Type")).find("json") != std::string::npos) {
      text = &ctx.body(kMaxRouteDiagnosticBody);
    }
    if (text) {
      auto j = ordered_json::parse(*text, nullptr, false);
      if (j.is_object()) return j;
    }
  } catch (...) {
  }
  return ordered_json::object();
}

// Page-supplied values as text: strings as they are, null as "", anything
// else in its JSON form.
std::string as_text(const ordered_json* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  // Invalid UTF-8 is replaced rather than thrown on, so a malformed value still becomes text.
  return v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void client_error(RequestContext& ctx, const std::filesystem::path& base_dir) {
  const AppError too_large(ErrorKind::TooLarge, "诊断请求过大", {}, {{"success", false}});
  // Judged by the declared length before anything is read; a body without one
  // (chunked) is read only up to the same bound.
  if (auto n = declared_length(ctx); n && *n > storage::DIAGNOSTIC_MAX_CONTENT_LENGTH) throw too_large;
  const std::string* text = nullptr;
  try {
    // A size failure from the bounded read becomes the same reply as an over-long declared length,
    // with success false; other errors pass on unchanged.
    text = &ctx.body(storage::DIAGNOSTIC_MAX_CONTENT_LENGTH);
  } catch (const AppError& e) {
    if (e.kind() == ErrorKind::TooLarge) throw too_large;
    throw;
  }

  ordered_json body = ordered_json::object();
  auto parsed = ordered_json::parse(*text, nullptr, false);
  // Redacted before bounding too: cutting a long key could otherwise cut away
  // the part that marks it as sensitive.
  if (parsed.is_object()) body = storage::bound_diagnostic_value(storage::redact_sensitive(parsed));

  auto event = as_text(body.contains("event") ? &body["event"] : nullptr);
  if (event.empty()) event = "frontend_error";
  event = core::utf8_truncate(event, storage::DIAGNOSTIC_MAX_EVENT_LENGTH);

  // The session's account wins; the page's own claim is used only when nobody is signed in.
  auto account = ctx.session.user_account();
  if (account.empty()) account = as_text(body.contains("account") ? &body["account"] : nullptr);
  account = core::utf8_truncate(account, kMaxReportAccountLength);

  // Event and account go into their own fields, and path and method come from the server,
  // overwriting any values the page sent.
  body.erase("event");
  body.erase("account");
  body["path"] = ctx.path();
  body["method"] = ctx.method();

  storage::DiagnosticEvent ev;
  ev.event = std::move(event);
  ev.account = std::move(account);
  ev.extra = std::move(body);
  auto id = storage::write_diagnostic_event(ev, base_dir);
  reply_json(ctx.res, 200, {{"success", true}, {"diag_id", id}});
}

}  // namespace

std::string write_route_diagnostic(RequestContext& ctx, const std::filesystem::path& base_dir, std::string_view event,
                                   const std::exception* error, std::string_view account, const json& extra) {
  ordered_json merged = ordered_json::object();
  merged["path"] = ctx.path();
  merged["method"] = ctx.method();
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) merged[k] = v;
  storage::DiagnosticEvent ev;
  ev.event = std::string(event);
  ev.account = std::string(account);
  ev.error = error;
  ev.request_json = request_object(ctx);
  ev.extra = std::move(merged);
  return storage::write_diagnostic_event(ev, base_dir);
}

std::string unhandled_event_name(std::string_view path) {
  constexpr std::string_view api = "/api/";
  if (path.substr(0, api.size()) != api) return "route_unhandled_exception";
  auto rest = path.substr(api.size());
  // Example: "/api/Cloud-Recovered/x" gives "cloud_recovered" (lowercased, every non-alphanumeric
  // turned into an underscore); "/api/" leaves an empty name and so the generic event.
  auto name = core::to_lower_ascii(rest.substr(0, rest.find('/')));
  for (auto& c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) c = '_';
  if (name.empty()) return "route_unhandled_exception";
  return name + "_unhandled_exception";
}

void register_diagnostic_routes(ApiApp& app, const DiagnosticDeps& deps) {
  auto base_dir = deps.base_dir;
  // Reports need no login, only the client_error rate budget, so a signed-out page can still
  // report.
  app.add_routes({
      {{"POST"},
       "/api/client_error",
       {app.rate_limit("client_error")},
       [base_dir](RequestContext& ctx) { client_error(ctx, base_dir); }},
  });

  // Replaces the default hook, which only prints to the console, so each unhandled failure gets a
  // written event carrying the signed-in account.
  app.set_unhandled_error_hook([base_dir](RequestContext& ctx, const std::exception& e) {
    return write_route_diagnostic(ctx, base_dir, unhandled_event_name(ctx.path()), &e, ctx.session.user_account());
  });
}

}  // namespace lumidrel::api
