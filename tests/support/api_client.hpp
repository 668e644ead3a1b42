#pragma once
// Drives an ApiApp in process, without sockets: requests go straight into
// ApiApp::handle and replies come back whole (streamed file replies are read
// to their end). The client keeps the session cookie between requests the way
// a browser does.
//
//   ApiClient client(app);
//   client.signed_in("alice");
//   auto r = client.post("/api/x").json({{"a", 1}}).send();
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(r.json()["ok"], true);
//
// Header-only, so any test binary that links the API library can use it.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "api/frame/app.hpp"
#include "core/crypto.hpp"

namespace lumidrel::testing {

struct Reply {
  int status = 0;
  api::Headers headers;
  std::string body;

  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // The body as JSON. A body that is no JSON comes back as a JSON string of
  // its text, so a comparison with the expected object fails showing it.
  nlohmann::json json() const {
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json(body) : parsed;
  }
};

// One part of a multipart form.
struct FormPart {
  std::string field;
  std::string filename;
  std::string content;
  std::string content_type = "application/octet-stream";
};

// A multipart body that arrives part by part, as the server's reader hands it
// over; read() gives the same form encoded.
class MultipartBody : public api::BodyStream {
 public:
  static constexpr const char* BOUNDARY = "lumidrel-test-form";

  explicit MultipartBody(std::vector<FormPart> parts) : parts_(std::move(parts)) {}

  bool read(const api::ChunkSink& sink) override {
    std::string encoded;
    for (const auto& p : parts_) {
      encoded += std::string("--") + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + p.field +
                 "\"; filename=\"" + p.filename + "\"\r\nContent-Type: " + p.content_type + "\r\n\r\n" + p.content +
                 "\r\n";
    }
    encoded += std::string("--") + BOUNDARY + "--\r\n";
    return sink(encoded.data(), encoded.size());
  }

  bool read_multipart(const api::PartSink& part, const api::ChunkSink& data) override {
    for (const auto& p : parts_) {
      if (!part(api::MultipartHeader{p.field, p.filename, p.content_type})) return false;
      if (!p.content.empty() && !data(p.content.data(), p.content.size())) return false;
    }
    return true;
  }

 private:
  std::vector<FormPart> parts_;
};

class ApiClient;

// One request being put together; send() runs it.
class RequestBuilder {
 public:
  RequestBuilder(ApiClient& client, std::string method, const std::string& target);

  // Replaces any earlier value of the header (Host and Cookie included).
  RequestBuilder& header(const std::string& name, const std::string& value) {
    req_.headers.erase(name);
    req_.headers.emplace(name, value);
    return *this;
  }
  RequestBuilder& json(const nlohmann::json& body) {
    req_.body = body.dump();
    return header("Content-Type", "application/json");
  }
  RequestBuilder& body(std::string text) {
    req_.body = std::move(text);
    return *this;
  }
  RequestBuilder& file(FormPart part) {
    parts_.push_back(std::move(part));
    return header("Content-Type", std::string("multipart/form-data; boundary=") + MultipartBody::BOUNDARY);
  }
  // A body that streams in from `body`, as a POST body arrives on a connection.
  RequestBuilder& stream(api::BodyStream& body) {
    stream_ = &body;
    return *this;
  }
  RequestBuilder& nonce();
  RequestBuilder& remote_addr(std::string address) {
    req_.remote_addr = std::move(address);
    return *this;
  }

  Reply send();

 private:
  ApiClient& client_;
  api::Request req_;
  std::vector<FormPart> parts_;
  api::BodyStream* stream_ = nullptr;
};

class ApiClient {
 public:
  explicit ApiClient(api::ApiApp& app) : app_(app) {}

  RequestBuilder request(const std::string& method, const std::string& target) {
    return RequestBuilder(*this, method, target);
  }
  RequestBuilder get(const std::string& target) { return request("GET", target); }
  RequestBuilder post(const std::string& target) { return request("POST", target); }
  RequestBuilder put(const std::string& target) { return request("PUT", target); }
  RequestBuilder del(const std::string& target) { return request("DELETE", target); }

  // A signed-in session as a sign-in leaves it: logged_in, the account and a
  // fresh session id.
  void signed_in(const std::string& account) {
    cookie_ = session_cookie({{"logged_in", true}, {"user_account", account}, {"_id", core::random_hex(16)}});
  }
  // A cookie carrying these session fields, signed as this application signs.
  std::string session_cookie(const nlohmann::json& fields) const {
    return std::string(api::SESSION_COOKIE_NAME) + "=" + app_.session_codec().encode(fields);
  }
  // The session cookie the next request carries ("session=..."), "" for none.
  const std::string& cookie() const { return cookie_; }
  void set_cookie(std::string cookie) { cookie_ = std::move(cookie); }
  // The fields of the session cookie held now; {} without one.
  nlohmann::json session_fields() const {
    const std::string prefix = std::string(api::SESSION_COOKIE_NAME) + "=";
    if (cookie_.rfind(prefix, 0) != 0) return nlohmann::json::object();
    return app_.session_codec().decode(cookie_.substr(prefix.size())).value_or(nlohmann::json::object());
  }

  api::ApiApp& app() { return app_; }

  Reply send(api::Request& req) {
    if (!cookie_.empty() && !req.has_header("Cookie")) req.headers.emplace("Cookie", cookie_);
    api::Response res;
    app_.handle(req, res);
    keep_cookie(res);
    return Reply{res.status, res.headers, read_body(res)};
  }

 private:
  void keep_cookie(const api::Response& res) {
    const std::string prefix = std::string(api::SESSION_COOKIE_NAME) + "=";
    auto [first, last] = res.headers.equal_range("Set-Cookie");
    for (auto it = first; it != last; ++it) {
      if (it->second.rfind(prefix, 0) != 0) continue;
      auto value = it->second.substr(0, it->second.find(';'));
      cookie_ = value == prefix ? "" : value;
    }
  }

  static std::string read_body(const api::Response& res) {
    if (!res.provider) return res.body;
    std::string out;
    api::ChunkSink sink = [&out](const char* data, std::size_t n) {
      out.append(data, n);
      return true;
    };
    // As the server does: ask again from where the last piece ended.
    while (out.size() < res.content_length) {
      const std::size_t before = out.size();
      if (!res.provider(before, res.content_length - before, sink) || out.size() == before) break;
    }
    return out;
  }

  api::ApiApp& app_;
  std::string cookie_;
};

inline RequestBuilder::RequestBuilder(ApiClient& client, std::string method, const std::string& target)
    : client_(client) {
  req_.method = std::move(method);
  req_.remote_addr = "127.0.0.1";
  const auto question = target.find('?');
  req_.path = target.substr(0, question);
  if (question != std::string::npos) {
    // Plain name=value pairs; the tests write no escapes.
    std::string rest = target.substr(question + 1);
    std::size_t pos = 0;
    while (pos <= rest.size()) {
      auto amp = rest.find('&', pos);
      if (amp == std::string::npos) amp = rest.size();
      auto pair = rest.substr(pos, amp - pos);
      if (!pair.empty()) {
        auto eq = pair.find('=');
        req_.query.emplace(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
      }
      pos = amp + 1;
    }
  }
  req_.headers.emplace("Host", "127.0.0.1:" + std::to_string(client.app().port()));
}

inline RequestBuilder& RequestBuilder::nonce() { return header("X-App-Nonce", client_.app().app_nonce()); }

inline Reply RequestBuilder::send() {
  MultipartBody form(parts_);
  if (!parts_.empty()) req_.stream = &form;
  if (stream_) req_.stream = stream_;
  Reply reply = client_.send(req_);
  req_.stream = nullptr;  // the form above ends here
  return reply;
}

}  // namespace lumidrel::testing
