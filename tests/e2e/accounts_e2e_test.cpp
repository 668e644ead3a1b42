// The installed program against the fake administration server: a whole
// account life (registration, sign-in, remembered accounts, switching, an
// offline sign-in), the connectivity watcher on shortened timings, and a
// search of every log the run left behind for the secrets it handled.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/files.hpp"
#include "fakes/fake_admin_server.hpp"
#include "security/local_key.hpp"
#include "security/session_secret.hpp"
#include "support/server_process.hpp"

namespace lumidrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A page's view of the program: one cookie jar and the nonce from the page.
class PageClient {
 public:
  explicit PageClient(const ServerProcess& server) : cli_("127.0.0.1", server.port()) {
    cli_.set_read_timeout(30, 0);
    auto page = cli_.Get("/");
    std::smatch m;
    if (page && std::regex_search(page->body, m, std::regex(R"(name="app-nonce" content="([A-Za-z0-9_-]+)\")")))
      nonce_ = m[1];
  }

  std::pair<int, json> send(const std::string& method, const std::string& path, const json& body = json::object()) {
    httplib::Headers headers{{"X-App-Nonce", nonce_}};
    if (!cookie_.empty()) headers.emplace("Cookie", cookie_);
    auto res = method == "GET" ? cli_.Get(path.c_str(), headers)
                               : cli_.Post(path.c_str(), headers, body.dump(), "application/json");
    if (!res) return {0, json()};
    auto set = res->get_header_value("Set-Cookie");
    if (!set.empty()) cookie_ = set.substr(0, set.find(';'));
    auto parsed = json::parse(res->body, nullptr, false);
    return {res->status, parsed.is_discarded() ? json(res->body) : parsed};
  }
  std::string cookie() const { return cookie_; }

 private:
  httplib::Client cli_;
  std::string nonce_;
  std::string cookie_;
};

TEST(AccountsE2E, AnAccountsLifeLeavesNoSecretInAnyLog) {
  fakes::FakeAdminServer fake;
  ASSERT_TRUE(fake.start());
  fake.add_account("alice", "Alice-Secret-1", "active", "alice@example.com");
  ServerProcess::Options opts;
  opts.env["ADMIN_SERVER_URL"] = fake.url();
  // Watcher every 0.6 s, answers kept 1.2 s. At 1/100 the registration's
  // calls to the server had 80 ms to answer, which a busy machine did not
  // always give them.
  opts.env["LUMIDREL_TIME_SCALE"] = "0.02";
  ServerProcess server(opts);

  PageClient page(server);
  ASSERT_EQ(page.send("GET", "/api/admin_status").second, json({{"online", true}}));
  auto sent = page.send("POST", "/api/send_register_code", {{"email", "bob@example.com"}});
  ASSERT_EQ(sent.first, 200) << sent.second;
  auto code = fake.last_code("bob@example.com").value();
  auto reg = page.send("POST", "/api/register",
                       {{"account", "bob"},
                        {"password", "Bob-Secret-22"},
                        {"confirm_password", "Bob-Secret-22"},
                        {"email", "bob@example.com"},
                        {"code", code}});
  ASSERT_EQ(reg.first, 200) << reg.second;
  EXPECT_EQ(page.send("GET", "/api/status").second, json({{"verified", true}, {"user_account", "bob"}}));
  ASSERT_EQ(
      page.send("POST", "/api/save_credentials", {{"account", "bob"}, {"password", "Bob-Secret-22"}, {"save", true}})
          .first,
      200);

  // A new page: alice signs in for the first time and is remembered too.
  PageClient second(server);
  auto login = second.send("POST", "/api/login", {{"account", "alice"}, {"password", "Alice-Secret-1"}});
  ASSERT_EQ(login.first, 200) << login.second;
  EXPECT_EQ(login.second["remote_authenticated"], true);
  ASSERT_EQ(
      second
          .send("POST", "/api/save_credentials", {{"account", "alice"}, {"password", "Alice-Secret-1"}, {"save", true}})
          .first,
      200);
  EXPECT_EQ(second.send("GET", "/api/accounts").second["accounts"], json({"bob", "alice"}));
  auto sw = second.send("POST", "/api/switch_account", {{"account", "bob"}});
  ASSERT_EQ(sw.first, 200) << sw.second;
  EXPECT_EQ(second.send("GET", "/api/status").second["user_account"], "bob");
  EXPECT_EQ(second.send("GET", "/api/load_credentials").second["password"], "");

  // The watcher keeps probing without any request of ours.
  auto before = fake.count("/api/health");
  std::this_thread::sleep_for(2500ms);
  EXPECT_GE(fake.count("/api/health"), before + 1);

  // Offline: the local copy signs in, and the page is told so.
  fake.set_down(true);
  PageClient third(server);
  auto offline = third.send("POST", "/api/login", {{"account", "alice"}, {"password", "Alice-Secret-1"}});
  ASSERT_EQ(offline.first, 200) << offline.second;
  EXPECT_EQ(offline.second["remote_reason"], "ADMIN_UNREACHABLE");
  // The kept positive answer runs out (1.2 s here) and the page sees it.
  bool went_offline = false;
  for (int i = 0; i < 160 && !went_offline; ++i) {
    went_offline = third.send("GET", "/api/admin/connectivity").second == json({{"online", false}});
    if (!went_offline) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(went_offline);
  // A page error report that carries a password.
  third.send("POST", "/api/client_error", {{"event", "e2e"}, {"password", "Alice-Secret-1"}});
  fake.set_down(false);

  EXPECT_EQ(server.stop(), 0);

  // Everything the run may have written for a person to read.
  std::string logs = server.output();
  for (const char* name : {"client_error.log", "audit.log"})
    logs += core::try_read_file(server.base_dir() / name).value_or("");
  ASSERT_NE(logs.find("LOGIN | account=alice"), std::string::npos) << "the audit trail was read";
  ASSERT_NE(logs.find("\"event\":\"e2e\""), std::string::npos) << "the diagnostic was read";

  std::vector<std::string> secrets = {"Alice-Secret-1", "Bob-Secret-22", fakes::sha256_hex("Alice-Secret-1"),
                                      fakes::sha256_hex("Bob-Secret-22")};
  for (const auto& t : fake.issued_tokens()) secrets.push_back(t);
  for (const auto& r : fake.requests()) {
    auto body = r.json_body();
    for (const char* key : {"token", "registration_token"})
      if (body.is_object() && body.contains(key)) secrets.push_back(body[key]);
  }
  auto session_secret =
      security::load_session_secret(server.base_dir() / ".session_secret", security::get_fernet(server.base_dir()));
  secrets.push_back(session_secret);
  secrets.push_back(second.cookie().substr(second.cookie().find('=') + 1));
  for (const auto& secret : secrets) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(logs.find(secret), std::string::npos) << "a secret reached the logs: " << secret;
  }
}

}  // namespace
}  // namespace lumidrel::testing
