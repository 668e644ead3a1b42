#pragma once
// The signed session cookie. Session fields travel in the cookie itself,
// signed with the session secret, so they survive a restart of the server as
// long as the secret does; the server keeps no session store.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/frame/http.hpp"

namespace lumidrel::api {

using nlohmann::json;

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

// The session a request's cookie carries; an empty one when it carries none
// signed by us.
Session read_session(const Request& req, const SessionCodec& codec);

// Sends the session back when the request changed it: the signed fields, or
// an expired cookie once the session is empty. No expiry otherwise, so the
// session ends with the browser session.
void write_session(Response& res, const Session& session, const SessionCodec& codec);

}  // namespace lumidrel::api
