#pragma once
// A signed-in page of the installed program, over a real socket: it signs in
// on construction and keeps the session cookie between requests, as a
// browser does. Answers come back as (status, JSON), a body that is no JSON
// as a JSON string of its text, and status 0 when no answer came.
// Header-only, for the end-to-end tests.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace lumidrel::testing {

class PageSession {
 public:
  using json = nlohmann::json;

  PageSession(int port, const std::string& account, const std::string& password) : cli_("127.0.0.1", port) {
    cli_.set_read_timeout(60, 0);
    auto r = post("/api/login", {{"account", account}, {"password", password}});
    EXPECT_EQ(r.first, 200) << r.second;
  }

  std::pair<int, json> post(const std::string& path, const json& body = json::object()) {
    return answer(cli_.Post(path.c_str(), headers(), body.dump(), "application/json"));
  }
  std::pair<int, json> get(const std::string& path) { return answer(cli_.Get(path.c_str(), headers())); }
  std::pair<int, json> put(const std::string& path, const std::string& bytes) {
    return answer(cli_.Put(path.c_str(), headers(), bytes, "application/octet-stream"));
  }
  std::pair<int, json> post_form(const std::string& path, const httplib::MultipartFormDataItems& form) {
    return answer(cli_.Post(path.c_str(), headers(), form));
  }
  httplib::Result raw_get(const std::string& path) { return cli_.Get(path.c_str(), headers()); }

 private:
  httplib::Headers headers() const {
    httplib::Headers h;
    if (!cookie_.empty()) h.emplace("Cookie", cookie_);
    return h;
  }
  std::pair<int, json> answer(const httplib::Result& res) {
    if (!res) return {0, json()};
    auto set = res->get_header_value("Set-Cookie");
    if (!set.empty()) cookie_ = set.substr(0, set.find(';'));
    auto parsed = json::parse(res->body, nullptr, false);
    return {res->status, parsed.is_discarded() ? json(res->body) : parsed};
  }

  httplib::Client cli_;
  std::string cookie_;
};

}  // namespace lumidrel::testing
