/*
 * Keeps session fields as a JSON object that tracks whether it changed, and converts it to and
 * from a signed cookie value: base64url of the JSON, a dot, and an HMAC-SHA256 of that payload
 * under the secret. read_session gives an empty session for a missing or unverified cookie.
 * write_session sends a cookie only when the session was modified.
 */
#include "api/frame/session.hpp"

#include "core/crypto.hpp"
#include "core/json_util.hpp"
#include "core/text.hpp"

namespace lumidrel::api {

// Only a JSON true counts; a string "true" or the number 1 does not.
bool Session::logged_in() const {
  auto it = fields_.find("logged_in");
  return it != fields_.end() && it->is_boolean() && it->get<bool>();
}

std::string Session::user_account() const { return core::text_member(fields_, "user_account"); }

std::string Session::id() const { return core::text_member(fields_, "_id"); }

json Session::get(const std::string& key) const {
  auto it = fields_.find(key);
  return it == fields_.end() ? json() : *it;
}

void Session::set(const std::string& key, json value) {
  fields_[key] = std::move(value);
  modified_ = true;
}

void Session::erase(const std::string& key) {
  // Only a key that was present marks the session changed.
  if (fields_.erase(key)) modified_ = true;
}

void Session::clear() {
  // Clearing an already empty session is no change, so no cookie is sent.
  if (!fields_.empty()) modified_ = true;
  fields_ = json::object();
}

namespace {
// Domain-separates the cookie signature from every other use of the secret.
constexpr std::string_view kCookieSalt = "lumidrel.session.v1.";

std::string signature(const std::string& secret, std::string_view payload) {
  return core::base64url_encode(core::hmac_sha256(secret, std::string(kCookieSalt) + std::string(payload)), false);
}

// Returns the first cookie with that name across all Cookie headers, with spaces around name and
// value trimmed.
std::optional<std::string> cookie_value(const Request& req, std::string_view name) {
  for (const auto& header : req.header_values("Cookie")) {
    for (auto& part : core::split(header, ';')) {
      auto kv = core::trim(part);
      auto eq = kv.find('=');
      if (eq != std::string_view::npos && core::trim(kv.substr(0, eq)) == name)
        return std::string(core::trim(kv.substr(eq + 1)));
    }
  }
  return std::nullopt;
}
}  // namespace

std::string SessionCodec::encode(const json& fields) const {
  auto payload = core::base64url_encode(core::dump_api(fields), false);
  return payload + "." + signature(secret_, payload);
}

std::optional<json> SessionCodec::decode(std::string_view cookie_value) const {
  // The last dot splits payload from signature; an empty secret refuses every cookie.
  auto dot = cookie_value.rfind('.');
  if (dot == std::string_view::npos || secret_.empty()) return std::nullopt;
  auto payload = cookie_value.substr(0, dot);
  // Compared in constant time and before any parsing, so an unsigned payload is never decoded.
  if (!core::constant_time_equals(cookie_value.substr(dot + 1), signature(secret_, payload))) return std::nullopt;
  try {
    // A payload that parses but is not an object, such as an array, is refused like a bad
    // signature.
    auto j = json::parse(core::base64url_decode(payload));
    if (!j.is_object()) return std::nullopt;
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Session read_session(const Request& req, const SessionCodec& codec) {
  if (auto value = cookie_value(req, SESSION_COOKIE_NAME)) {
    if (auto fields = codec.decode(*value)) return Session(std::move(*fields));
  }
  return Session();
}

void write_session(Response& res, const Session& session, const SessionCodec& codec) {
  if (!session.modified()) return;
  const std::string attrs = "; Path=/; HttpOnly; SameSite=Lax";
  const std::string name = SESSION_COOKIE_NAME;
  if (session.fields().empty())
    res.add_header("Set-Cookie", name + "=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0" + attrs);
  else
    res.add_header("Set-Cookie", name + "=" + codec.encode(session.fields()) + attrs);
}

}  // namespace lumidrel::api
