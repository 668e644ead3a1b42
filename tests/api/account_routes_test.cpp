// The session and account routes, with the administration status routes,
// in-process against the fake administration server.
#include "api/account_routes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "api/admin_status_routes.hpp"
#include "api/diagnostic_routes.hpp"
#include "api/frame/app.hpp"
#include "api/frame/rate_limiter.hpp"
#include "api/shell_routes.hpp"
#include "core/files.hpp"
#include "fakes/fake_admin_server.hpp"
#include "security/passwords.hpp"
#include "storage/accounts_repository.hpp"
#include "storage/remember_store.hpp"
#include "support/api_client.hpp"
#include "support/env_map.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::api {
namespace {

namespace fs = std::filesystem;
namespace api = lumidrel::api;
namespace config = lumidrel::config;
namespace core = lumidrel::core;
namespace security = lumidrel::security;
namespace storage = lumidrel::storage;
using fakes::FakeAdminServer;
using fakes::Mode;
using namespace std::chrono_literals;

class AccountRoutesTest : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture, so these steps run once per test. The fake must be started
  // before address.set because its url is only known after start. The rate-limit check consults
  // env on each request, which is why the limiter test can erase DISABLE_RATE_LIMIT after
  // construction and then see 429s.
  AccountRoutesTest() {
    EXPECT_TRUE(fake.start());
    address.set(fake.url());
    db.init_db();
    env["DISABLE_RATE_LIMIT"] = "1";
    app.set_rate_limit_check(api::make_rate_limit_check(limiters, env));
    register_diagnostic_routes(app, {dir.path()});
    // The shell routes get their account-status lookup as a lambda over this fixture's repository,
    // so they read the same local rows the other routes write.
    register_shell_routes(app, {paths, settings, [this](const std::string& a) { return accounts.account_status(a); }});
    register_account_routes(app, {dir.path(), remember_file, fernet, db, audit, admin});
    register_admin_status_routes(app, admin);
    // Alice exists only on the fake server here. Tests that need a local copy call add_local, and
    // her server email is what makes the registration-code request for that address a 409
    // conflict.
    fake.add_account("alice", "alice-pass-1", "active", "alice@example.com");
  }

  // One answer as the tests see it: the HTTP status and the parsed JSON body.
  struct Reply {
    int status;
    json body;
  };

  // One request through the whole frame; the client keeps the session cookie
  // like a browser keeps it.
  Reply call(const std::string& method, const std::string& path, const std::optional<json>& body = std::nullopt,
             bool with_nonce = false) {
    // The fixture's client sends every request, so a cookie set by one call carries to the next
    // until set_cookie("") drops it.
    auto request = client.request(method, path);
    if (body) request.json(*body);
    // The nonce is the header the remembered-account routes require; without it they answer 401
    // before doing anything else.
    if (with_nonce) request.nonce();
    auto reply = request.send();
    return {reply.status, reply.json()};
  }
  Reply post(const std::string& path, const json& body, bool with_nonce = false) {
    return call("POST", path, body, with_nonce);
  }
  // A typed-password sign-in. The account and password go out exactly as given, with no trimming
  // here.
  Reply login(const std::string& account, const std::string& password) {
    return post("/api/login", {{"account", account}, {"password", password}});
  }
  // A sign-in with the password remembered on this machine, as the page
  // sends it: the account, the flag and the nonce, no password.
  Reply login_remembered(const std::string& account) {
    return post("/api/login", {{"account", account}, {"use_remembered", true}}, true);
  }
  // Only the body is kept, so the 403 status that "/api/status" gives for a frozen account is
  // visible only through call.
  json status() { return call("GET", "/api/status").body; }

  // Writes the local row straight into the repository with a fresh hash. This bypasses the routes
  // and the server, so the server may hold a different password or status.
  void add_local(const std::string& account, const std::string& password, const std::string& status = "active") {
    accounts.add_user({account, security::hash_password(password), status});
  }
  // Returns nullopt when there is no row. Tests use this both as an existence check and as input
  // to verify_password.
  std::optional<std::string> local_hash(const std::string& account) {
    auto row = accounts.find_user(account);
    if (!row) return std::nullopt;
    return row->password_hash;
  }
  // An absent audit file reads as an empty string, so find-based checks fail cleanly instead of
  // throwing.
  std::string audit_text() { return core::try_read_file(audit.path()).value_or(""); }
  // ASSERT_EQ in a void helper returns only from this helper on failure, so the calling test
  // carries on.
  void remember(const std::string& account, const std::string& password) {
    ASSERT_EQ(
        post("/api/save_credentials", {{"account", account}, {"password", password}, {"save", true}}, true).status,
        200);
  }
  // This is the id stored in the client's session cookie fields, or an empty string when there is
  // no session. Sign-ins give 32-character ids.
  std::string session_id() { return client.session_fields().value("_id", ""); }

  // Members initialise in declaration order, and several hold references to earlier ones: db and
  // audit use dir, admin uses address, timings, db and audit, and client uses app. Moving a member
  // above what it uses would bind it to an object not yet built.
  lumidrel::testing::TempDir dir;
  FakeAdminServer fake;
  config::Paths paths = config::resolve_paths(dir.path(), testing::EnvMap());
  config::Settings settings;
  storage::Database db{dir.path() / "data.db"};
  storage::AccountsRepository accounts{db};
  storage::AuditLog audit{dir.path(), db};
  // A new key per fixture. Tests that forge an unreadable token encrypt under a second generated
  // key.
  security::Fernet fernet{security::Fernet::generate_key()};
  fs::path remember_file = dir.path() / "remember.json";
  config::AdminAddress address;
  config::Timings timings;
  // The admin client reads the address when it is called, not when it is built, as the
  // status-route test shows by clearing the address after construction.
  admin_client::AdminClient admin{address, timings, db, audit};
  testing::EnvMap env;
  api::RateLimiterRegistry limiters;
  ApiApp app{FrameOptions{5000, "secret", {}}};
  lumidrel::testing::ApiClient client{app};
};

// ---- sign-in -------------------------------------------------------------------

TEST_F(AccountRoutesTest, SignInAnswersFollowTheLocalCopyAndTheServersVerdict) {
  // One row per combination: whether alice has a local copy with "alice-pass-1", what is typed,
  // how the server is set up, and the expected answer.
  struct Case {
    const char* name;
    bool local;            // alice has a local row with "alice-pass-1"
    const char* password;  // what the user types
    std::function<void()> server;
    int status;
    json body;
  };
  // Rules shown by the table. With no local row, only the server's acceptance signs in. A matching
  // local hash signs in whatever the server says, and remote_reason names why the server did not
  // confirm. A wrong password is refused, and the server's error and code are passed on only when
  // its reply carries an error text.
  const Case cases[] = {
      {"unknown here, server down",
       false,
       "alice-pass-1",
       [&] { fake.set_down(true); },
       403,
       {{"error", "账号或密码错误"}}},
      {"unknown here, server accepts",
       false,
       "alice-pass-1",
       [] {},
       200,
       {{"success", true}, {"remote_authenticated", true}, {"remote_reason", ""}}},
      {"known, server down",
       true,
       "alice-pass-1",
       [&] { fake.set_down(true); },
       200,
       {{"success", true}, {"remote_authenticated", false}, {"remote_reason", "ADMIN_UNREACHABLE"}}},
      {"known, server has another password",
       true,
       "alice-pass-1",
       [&] { fake.set_password("alice", "elsewhere"); },
       200,
       {{"success", true}, {"remote_authenticated", false}, {"remote_reason", "SERVER_PASSWORD_MISMATCH"}}},
      {"known, server refuses otherwise",
       true,
       "alice-pass-1",
       [&] { fake.set_reply("/api/auth_user", 403, R"({"error":"x","code":"DEVICE_LIMIT"})"); },
       200,
       {{"success", true}, {"remote_authenticated", false}, {"remote_reason", "ADMIN_REJECTED"}}},
      {"wrong password, server refuses without text",
       true,
       "wrong-pass",
       [&] { fake.set_reply("/api/auth_user", 401, "{}"); },
       403,
       {{"error", "账号或密码错误"}}},
      {"wrong password, server refuses with its words",
       true,
       "wrong-pass",
       [&] { fake.set_reply("/api/auth_user", 401, R"({"error":"密码不对","code":"BAD_CREDENTIALS"})"); },
       403,
       {{"error", "密码不对"}, {"code", "BAD_CREDENTIALS"}}},
      {"wrong password, server down",
       true,
       "wrong-pass",
       [&] { fake.set_down(true); },
       403,
       {{"error", "账号或密码错误"}}},
  };
  // A remembered password goes through the very same steps as a typed one.
  for (bool remembered : {false, true}) {
    // Every case first restores the same baseline, so cases do not depend on their order.
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (remembered ? " (remembered)" : " (typed)"));
      // Removes alice's local row, brings the server up, drops scripted replies, restores her
      // server password, and discards the cookie so the previous case's verified session cannot
      // leak in.
      accounts.remove_user("alice");
      fake.set_down(false);
      fake.clear_scripts();
      fake.set_password("alice", "alice-pass-1");
      client.set_cookie("");
      if (c.local) add_local("alice", "alice-pass-1");
      // The remembered password is whatever the case types, including "wrong-pass", so both paths
      // get identical input.
      if (remembered) remember("alice", c.password);
      // Server damage comes last, after remember has already saved credentials through the routes.
      c.server();
      auto r = remembered ? login_remembered("alice") : login("alice", c.password);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
      // A 200 must leave the session verified and any refusal must leave it unverified.
      EXPECT_EQ(status()["verified"], c.status == 200);
    }
  }
}

TEST_F(AccountRoutesTest, AFirstSignInCopiesTheAccountWithTheServersStatusAndAudits) {
  // No local row yet, so only the fake's acceptance lets this through, and the account is copied
  // here.
  auto r = login("alice", "alice-pass-1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(security::verify_password(local_hash("alice").value(), "alice-pass-1"));
  // The status comes from the server: the fixture added alice there as "active".
  EXPECT_EQ(accounts.account_status("alice"), "active");
  EXPECT_EQ(status(), json({{"verified", true}, {"user_account", "alice"}}));

  auto id = session_id();
  ASSERT_EQ(id.size(), 32u);
  // The audit shows only the first 8 characters of the 32-character id followed by "..."; for
  // example, an id starting "0123abcd" appears as "session=0123abcd...".
  EXPECT_NE(audit_text().find("LOGIN | account=alice | session=" + id.substr(0, 8) + "..."), std::string::npos);
  // The session row is stored under the full id and names the signed-in account.
  auto row = accounts.find_session(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->user_account, "alice");

  // A later sign-in in the same session keeps its id.
  ASSERT_EQ(login("alice", "alice-pass-1").status, 200);
  // The id stays stable across repeated sign-ins in one session. The switch test shows a switch
  // gets a new one.
  EXPECT_EQ(session_id(), id);
}

TEST_F(AccountRoutesTest, APasswordChangedOnTheServerReplacesTheLocalHash) {
  // The local hash and the server disagree, and the server holds the newer password.
  add_local("alice", "old-password");
  fake.set_password("alice", "new-password");
  // The local check fails, but the server accepts, so the sign-in succeeds and the local hash is
  // rewritten.
  auto r = login("alice", "new-password");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["remote_authenticated"], true);
  // With the server down, the outcome rests on the local hash alone. The new password passes with
  // ADMIN_UNREACHABLE and the old one now fails, showing the hash was replaced rather than added
  // to.
  fake.set_down(true);
  EXPECT_EQ(login("alice", "new-password").body["remote_reason"], "ADMIN_UNREACHABLE");
  EXPECT_EQ(login("alice", "old-password").status, 403);
}

TEST_F(AccountRoutesTest, AFrozenAccountIsRefusedAtSignInAndByStatus) {
  add_local("alice", "alice-pass-1");
  // The local row still says active. The server's verdict decides the refusal and is written back
  // locally even though the sign-in fails.
  fake.set_status("alice", "frozen");
  auto r = login("alice", "alice-pass-1");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, json({{"error", "账号已被冻结，请联系管理员"}}));
  EXPECT_EQ(accounts.account_status("alice"), "frozen");
  EXPECT_EQ(status()["verified"], false);

  // Thawed, signed in, then frozen while the page is open: the next status
  // read before use stores it, and "/api/status" ends the session.
  fake.set_status("alice", "active");
  // Thawing on the server is enough: this sign-in reads "active" back and stores it.
  ASSERT_EQ(login("alice", "alice-pass-1").status, 200);
  EXPECT_EQ(status()["verified"], true);
  fake.set_status("alice", "frozen");
  // sync_status_before_use fetches the server status and stores it. "/api/status" then reads the
  // stored frozen status, answers 403, and ends the session.
  EXPECT_EQ(admin.sync_status_before_use("alice"), "frozen");
  auto s = call("GET", "/api/status");
  EXPECT_EQ(s.status, 403);
  EXPECT_EQ(s.body, json({{"verified", false}, {"error", "账号已被冻结"}}));
  // After the session ends, status reports only verified false, with no user_account.
  EXPECT_EQ(status(), json({{"verified", false}}));
}

TEST_F(AccountRoutesTest, TheThreeSignInRoutesShareOneLimiter) {
  // Limiting is off for every other test. Erasing the key turns it on for this one.
  env.erase("DISABLE_RATE_LIMIT");
  add_local("alice", "alice-pass-1");
  fake.set_down(true);
  // A request stopped by the nonce guard never reaches the limiter.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post("/api/auto_login", json::object()).status, 401);
  EXPECT_EQ(post("/api/login", {{"account", "alice"}, {"use_remembered", true}}).status, 401);
  // save_credentials is not a sign-in route and is not counted.
  remember("alice", "alice-pass-1");
  // Counted so far: two typed sign-ins here, then one remembered sign-in, one auto_login_start and
  // one auto_login, five in all. The server is down but alice's local row lets the sign-ins
  // succeed.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(login("alice", "alice-pass-1").status, 200);
  EXPECT_EQ(login_remembered("alice").status, 200);
  EXPECT_EQ(post("/api/auto_login_start", json::object(), true).status, 200);
  // A 400 (no automatic sign-in is set) still counts, because the limiter runs before the route's
  // own checks.
  EXPECT_EQ(post("/api/auto_login", json::object(), true).status, 400);
  // The sixth counted request, on any of the three routes, is refused.
  auto refused = login("alice", "alice-pass-1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body["error"], "请求过于频繁，请稍后再试");
  EXPECT_EQ(post("/api/auto_login_start", json::object(), true).status, 429);
  // Registration has its own budget.
  EXPECT_EQ(post("/api/register", json::object()).status, 400);
}

TEST_F(AccountRoutesTest, AnUnexpectedFailureAnswers500WithADiagnosticAndNoPassword) {
  // A database that cannot be opened fails the sign-in after the server was asked.
  fs::remove(dir.path() / "data.db");
  // A directory where the database file belongs makes any open of the database fail.
  fs::create_directory(dir.path() / "data.db");
  ::testing::internal::CaptureStdout();
  auto r = login("alice", "alice-pass-1");
  auto out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "登录服务暂时不可用，请稍后重试");
  // diag_id ties the reply to the console line and the log entry, so a user's report can be
  // matched with the logs.
  auto id = r.body["diag_id"].get<std::string>();
  EXPECT_NE(out.find("[登录] 未捕获异常: "), std::string::npos);
  EXPECT_NE(out.find(id), std::string::npos);
  auto log = core::read_file(dir.path() / "client_error.log");
  // The first line of client_error.log is one JSON object.
  auto entry = json::parse(log.substr(0, log.find('\n')));
  EXPECT_EQ(entry["event"], "login_unhandled_exception");
  EXPECT_EQ(entry["account"], "alice");
  // Neither the log nor the console may carry the typed password.
  EXPECT_EQ(log.find("alice-pass-1"), std::string::npos) << log;
  EXPECT_EQ(out.find("alice-pass-1"), std::string::npos);
}

TEST_F(AccountRoutesTest, ARememberedSignInRecreatesAMissingAccountStoresItsStatusAndAuditsLogin) {
  // Carol exists only on the server, with no local row.
  fake.add_account("carol", "carol-pass-1");
  remember("carol", "carol-pass-1");
  remember("alice", "alice-pass-1");
  ASSERT_FALSE(local_hash("carol"));
  // "suspended" is not frozen, so it does not stop the sign-in, but it must be copied into the
  // local row.
  fake.set_status("carol", "suspended");

  ::testing::internal::CaptureStdout();
  auto r = login_remembered("carol");
  // Every reply body is collected so the end of the test can check that none carries a password.
  std::string replies = r.body.dump();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, json({{"success", true}, {"remote_authenticated", true}, {"remote_reason", ""}}));
  EXPECT_TRUE(security::verify_password(local_hash("carol").value(), "carol-pass-1"));
  EXPECT_EQ(accounts.account_status("carol"), "suspended");
  EXPECT_EQ(status(), json({{"verified", true}, {"user_account", "carol"}}));
  auto id = session_id();
  EXPECT_NE(audit_text().find("LOGIN | account=carol | session=" + id.substr(0, 8) + "..."), std::string::npos);
  EXPECT_EQ(audit_text().find("SWITCH_ACCOUNT"), std::string::npos);
  // The server receives the password's SHA-256 hex in password_hash, not the decrypted text.
  EXPECT_EQ(fake.requests("/api/auth_user").back().json_body()["password_hash"], fakes::sha256_hex("carol-pass-1"));
  // Signing in with a remembered account makes it last_account.
  EXPECT_EQ(storage::load_remembered(remember_file)["last_account"], "carol") << "offered first next time";

  // A status changed on the server since is stored at the next remembered
  // sign-in, and a freeze refuses it as it refuses a typed one.
  fake.set_status("carol", "frozen");
  // No local hash check can save a frozen account. The refusal matches the typed one and the
  // stored status follows the server.
  r = login_remembered("carol");
  replies += r.body.dump();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, json({{"error", "账号已被冻结，请联系管理员"}}));
  EXPECT_EQ(accounts.account_status("carol"), "frozen");

  // The local copy alone signs in while the server is away, and says so.
  fake.set_down(true);
  // Alice is remembered but has no local row, and the server is down, so nothing can confirm the
  // password.
  r = login_remembered("alice");
  replies += r.body.dump();
  EXPECT_EQ(r.status, 403) << "alice was never copied here, and only the server can vouch for her";
  // With a local row, the same remembered sign-in succeeds offline and reports ADMIN_UNREACHABLE.
  add_local("alice", "alice-pass-1");
  r = login_remembered("alice");
  replies += r.body.dump();
  EXPECT_EQ(r.body, json({{"success", true}, {"remote_authenticated", false}, {"remote_reason", "ADMIN_UNREACHABLE"}}));
  auto out = ::testing::internal::GetCapturedStdout();

  // An absent error log reads as empty, so the scan covers whatever exists.
  std::string logs = out + audit_text() + core::try_read_file(dir.path() / "client_error.log").value_or("");
  for (const char* secret : {"carol-pass-1", "alice-pass-1"}) {
    EXPECT_EQ(replies.find(secret), std::string::npos) << secret;
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

TEST_F(AccountRoutesTest, ARememberedSignInWithoutAUsablePasswordIsRefusedBeforeTheServerIsAsked) {
  add_local("alice", "alice-pass-1");
  remember("carol", "carol-pass-1");
  {
    // Carol's token is replaced by one made under a key this program does
    // not hold.
    auto data = storage::load_remembered(remember_file);
    // Carol is the only remembered account in this test, so index 0 is her entry.
    data["accounts"][0]["password"] = security::Fernet(security::Fernet::generate_key()).encrypt("carol-pass-1");
    storage::save_remembered(remember_file, data);
  }
  struct Case {
    const char* name;
    json body;
    bool nonce;
    int status;
    json reply;
    // Only the unopenable token is expected to print the credential-read failure line.
    bool printed = false;  // "[凭据] 读取失败: " on the console
  };
  // One reply covers several causes, so the page gets the same message whether the entry is
  // missing, unreadable or the fields are wrong.
  const json missing = {{"error", "请输入账号和密码"}};
  // Rows: alice has a local row but no remembered entry; carol's token cannot be decrypted; a
  // blank account with a non-boolean flag; the flag set false with no password; and a correct body
  // without the nonce, which the nonce guard answers with 401.
  const Case cases[] = {
      {"nothing remembered for the account", {{"account", "alice"}, {"use_remembered", true}}, true, 400, missing},
      {"token that does not open", {{"account", "carol"}, {"use_remembered", true}}, true, 400, missing, true},
      {"no account", {{"account", " "}, {"use_remembered", "yes"}}, true, 400, missing},
      {"flag off", {{"account", "carol"}, {"use_remembered", false}}, true, 400, missing},
      {"no nonce",
       {{"account", "carol"}, {"use_remembered", true}},
       false,
       401,
       {{"success", false}, {"error", "缺少有效凭据"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    auto r = post("/api/login", c.body, c.nonce);
    auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(out.find("carol-pass-1"), std::string::npos);
    EXPECT_EQ(out.find("[凭据] 读取失败: ") != std::string::npos, c.printed);
  }
  // None of these cases reached the server, so no password check was attempted there.
  EXPECT_EQ(fake.count("/api/auth_user"), 0u);
  EXPECT_EQ(status()["verified"], false);
}

TEST_F(AccountRoutesTest, SignInRefusesMissingFields) {
  // A JSON null body is refused as invalid data, before the field checks.
  EXPECT_EQ(post("/api/login", json(nullptr)).body, json({{"error", "请求数据无效"}}));
  // An account of one space counts as missing, so the account is trimmed before the emptiness
  // check.
  EXPECT_EQ(login(" ", "x").body, json({{"error", "请输入账号和密码"}}));
  EXPECT_EQ(login("alice", "").status, 400);
  // None of these refusals made any request to the fake.
  EXPECT_TRUE(fake.requests().empty());
}

// ---- registration --------------------------------------------------------------

class RegistrationTest : public AccountRoutesTest {
 protected:
  // The email carries surrounding spaces to test trimming. Building the form may itself post a
  // code request, through code().
  json form(const std::string& account = "bob") {
    return {{"account", account},
            {"password", "bob-pass-1"},
            {"confirm_password", "bob-pass-1"},
            {"email", " bob@example.com "},
            {"code", code()}};
  }
  // Reuses the code the fake last mailed to bob's address, or asks for one through the route
  // first. A test that counts fake requests must allow for this call.
  std::string code() {
    if (!fake.last_code("bob@example.com")) {
      auto sent = post("/api/send_register_code", {{"email", "bob@example.com"}});
      EXPECT_EQ(sent.status, 200) << sent.body;
    }
    return fake.last_code("bob@example.com").value_or("");
  }
};

TEST_F(RegistrationTest, ACodeFromTheMailboxRegistersSignsInAndSyncsTheHash) {
  // The spaces around the email must be trimmed, since code() later finds the code under the bare
  // address.
  auto sent = post("/api/send_register_code", {{"email", " bob@example.com "}});
  EXPECT_EQ(sent.status, 200);
  // The success body is the server's reply passed through unchanged.
  EXPECT_EQ(sent.body, json({{"success", true}, {"message", "验证码已发送"}})) << "the server's body as it came";
  auto r = post("/api/register", form());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, json({{"success", true}, {"account", "bob"}}));
  EXPECT_EQ(status(), json({{"verified", true}, {"user_account", "bob"}}));
  EXPECT_TRUE(security::verify_password(local_hash("bob").value(), "bob-pass-1"));
  // The first sync_user request carries the SHA-256 hex of the password and the trimmed, verified
  // email.
  auto synced = fake.requests("/api/sync_user").at(0).json_body();
  EXPECT_EQ(synced["password_hash"], fakes::sha256_hex("bob-pass-1"));
  EXPECT_EQ(synced["verified_email"], "bob@example.com");
  EXPECT_EQ(fake.account("bob")->email, "bob@example.com");
  EXPECT_NE(audit_text().find("REGISTER | account=bob | 新用户注册"), std::string::npos);
  // Registration also signs the new account in on the server, leaving auth headers for later
  // remote calls.
  EXPECT_FALSE(admin.remote_auth_headers().empty()) << "the new account holds a remote session";
}

TEST_F(RegistrationTest, TheFormIsCheckedInOrderBeforeTheServerIsAsked) {
  struct Case {
    json change;
    const char* error;
  };
  // Each row breaks one field of an otherwise valid form, so exactly one check fails. "张三" is two
  // characters but six UTF-8 bytes, and it still gets the at-least-3-characters message; "12345"
  // is five characters against a minimum of six.
  const Case cases[] = {
      {{{"password", ""}}, "请输入账号和密码"},
      {{{"account", "张三"}}, "账号至少3个字符"},
      {{{"password", "12345"}, {"confirm_password", "12345"}}, "密码至少6个字符"},
      {{{"confirm_password", "other-pass"}}, "两次密码不一致"},
      {{{"code", " "}}, "请输入邮箱和验证码"},
  };
  json base = {{"account", "bob"},
               {"password", "bob-pass-1"},
               {"confirm_password", "bob-pass-1"},
               {"email", "bob@example.com"},
               {"code", "123456"}};
  for (const auto& c : cases) {
    json body = base;
    body.update(c.change);
    auto r = post("/api/register", body);
    EXPECT_EQ(r.status, 400) << c.error;
    EXPECT_EQ(r.body, json({{"error", c.error}}));
  }
  // All five refusals happened locally, with no request to the server.
  EXPECT_TRUE(fake.requests().empty());
  fake.set_down(true);
  // A valid form with the server down gets the maintenance message instead of a connection error.
  EXPECT_EQ(post("/api/register", base).body, json({{"error", "服务器维护中，请稍后再试"}}));
  EXPECT_EQ(post("/api/send_register_code", {{"email", "bob@example.com"}}).status, 503);
}

TEST_F(RegistrationTest, ServerRefusalsOfTheCodeAndBrokenAnswersReachThePage) {
  // The fake did not issue "000000" to this address, so the server refuses it.
  auto r = post("/api/register", {{"account", "bob"},
                                  {"password", "bob-pass-1"},
                                  {"confirm_password", "bob-pass-1"},
                                  {"email", "bob@example.com"},
                                  {"code", "000000"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, json({{"error", "验证码错误或已过期"}}));

  // A 429 whose body is not JSON gives a different message, which asks the user to fetch a new
  // code.
  fake.set_reply("/api/auth/verify_register_code", 429, "busy");
  EXPECT_EQ(post("/api/register", form()).body, json({{"error", "验证码错误或已过期，请重新获取"}}));
  fake.clear_scripts();
  // A token-verification reply of bare success, with nothing else in it, is a 502.
  fake.set_reply("/api/auth/verify_register_token", 200, R"({"success":true})");
  r = post("/api/register", form());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, json({{"error", "邮箱验证凭证无效，请重新获取验证码"}}));
  fake.clear_scripts();
  // A non-JSON reply at code verification is treated like the server being away.
  fake.set_mode(Mode::NonJson, "/api/auth/verify_register_code");
  r = post("/api/register", form());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, json({{"error", "服务器维护中，请稍后再试"}}));
  // None of the failed attempts above left a local account behind.
  EXPECT_FALSE(local_hash("bob"));

  fake.clear_scripts();
  fake.set_mode(Mode::NonJson, "/api/auth/send_register_code");
  EXPECT_EQ(post("/api/send_register_code", {{"email", "x@example.com"}}).body,
            json({{"error", "验证码发送失败，请稍后重试"}}));
  fake.clear_scripts();
  // This address belongs to alice on the server (set in the fixture), so the server's conflict
  // comes through as 409.
  auto taken = post("/api/send_register_code", {{"email", "alice@example.com"}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body["error"], "该邮箱已注册");
}

TEST_F(RegistrationTest, AnAccountThatExistsHereIsAConflict) {
  // The local row alone causes the conflict, and the test checks that no sync_user request was
  // made.
  add_local("bob", "whatever-1");
  auto r = post("/api/register", form());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, json({{"error", "该账号已被注册"}}));
  EXPECT_EQ(fake.count("/api/sync_user"), 0u);
}

TEST_F(RegistrationTest, ARefusedSyncRollsTheLocalAccountBack) {
  // The server refuses the sync after the local account was already created.
  fake.set_reply("/api/sync_user", 403, R"({"error":"未验证的注册"})");
  auto r = post("/api/register", form());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, json({{"error", "注册未完成，请稍后重试"}}));
  // The rollback removes the local row, writes a REGISTER_ROLLBACK audit line, and leaves the
  // session unverified.
  EXPECT_FALSE(local_hash("bob"));
  EXPECT_NE(audit_text().find("REGISTER_ROLLBACK | account=bob | 服务器拒绝未验证注册，已回滚"), std::string::npos);
  EXPECT_EQ(status(), json({{"verified", false}}));
}

TEST_F(RegistrationTest, AServerThatGoesAwayBeforeTheSyncLeavesALocalRegistration) {
  // With no kept answer, the reachability is asked afresh before the sync.
  timings.admin_reachable_cache = 0ms;
  // A separate admin client and app are built after the timing change so these routes use the zero
  // cache.
  admin_client::AdminClient fresh{address, timings, db, audit};
  ApiApp app2{FrameOptions{5000, "secret", {}}};
  register_account_routes(app2, {dir.path(), remember_file, fernet, db, audit, fresh});
  // The health endpoint starts refusing only once token verification arrives, so the earlier steps
  // see the server up and the probe before the sync sees it gone.
  fake.on_request("/api/auth/verify_register_token", [&] { fake.set_mode(Mode::Refusing, "/api/health"); });

  // A new client on app2 starts with no cookie.
  auto res = lumidrel::testing::ApiClient(app2).post("/api/register").json(form()).send();
  EXPECT_EQ(res.status, 200) << res.body;
  // Registration still succeeds locally. The sync is skipped and the server never learns of bob.
  EXPECT_TRUE(local_hash("bob"));
  EXPECT_EQ(fake.count("/api/sync_user"), 0u);
  EXPECT_FALSE(fake.account("bob"));
}

// ---- password reset --------------------------------------------------------------

TEST_F(AccountRoutesTest, AResetOnTheServerIsTakenOverAtTheNextSignIn) {
  add_local("alice", "alice-pass-1");
  // "alice@" has no domain part and is refused as an invalid address.
  EXPECT_EQ(post("/api/send_password_reset_code", {{"email", "alice@"}}).body,
            json({{"error", "请输入正确的邮箱地址"}}));
  auto sent = post("/api/send_password_reset_code", {{"email", "alice@example.com"}});
  ASSERT_EQ(sent.status, 200);
  auto code = fake.last_code("alice@example.com").value();

  json reset = {{"email", "alice@example.com"},
                {"code", code},
                {"new_password", "brand-new-1"},
                {"confirm_password", "brand-new-1"}};
  // Each tuple breaks one field of the valid reset request: an address without a dot in its
  // domain, an empty code, a 5-character password, and a confirmation that does not match.
  for (auto [field, value, error] : {std::tuple{"email", "a@b", "请输入正确的邮箱地址"},
                                     {"code", "", "请输入邮箱验证码"},
                                     {"new_password", "short", "密码至少6个字符"},
                                     {"confirm_password", "brand-new-2", "两次密码不一致"}}) {
    json body = reset;
    body[field] = value;
    EXPECT_EQ(post("/api/reset_password", body).body, json({{"error", error}}));
  }
  auto r = post("/api/reset_password", reset);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, json({{"success", true}, {"message", "密码已重置"}}));
  // The server gets the SHA-256 hex of the new password.
  EXPECT_EQ(fake.requests("/api/auth/reset_password").at(0).json_body()["password_hash"],
            fakes::sha256_hex("brand-new-1"));
  // A reset changes only the server. The local hash still holds the old password.
  EXPECT_TRUE(security::verify_password(local_hash("alice").value(), "alice-pass-1")) << "the local hash is untouched";

  // The next sign-in fails locally but the server accepts it, and that rewrites the local hash, as
  // in the password-change test.
  EXPECT_EQ(login("alice", "brand-new-1").body["remote_authenticated"], true);
  EXPECT_TRUE(security::verify_password(local_hash("alice").value(), "brand-new-1"));

  // A second try with the spent code: the server's own refusal and status.
  r = post("/api/reset_password", reset);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "验证码错误或已过期");
  // With no path given, every endpoint answers non-JSON, which gives the generic reset failure.
  fake.set_mode(Mode::NonJson);
  EXPECT_EQ(post("/api/reset_password", reset).body, json({{"error", "密码重置失败，请稍后重试"}}));
  // Gone after a good probe: the kept answer lets the request go, and the
  // missing answer is a 502.
  fake.clear_scripts();
  // The earlier successful probe is still cached, so the request is sent anyway and gets no
  // answer, which is a 502.
  fake.set_down(true);
  r = post("/api/reset_password", reset);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, json({{"error", "密码重置失败，请稍后重试"}}));
}

// ---- remembered accounts ------------------------------------------------------------

TEST_F(AccountRoutesTest, NonceRoutesRefuseWithoutTheNonceBeforeTouchingTheFile) {
  // Every route here requires the nonce, whatever its method.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/load_credentials"},  {"POST", "/api/save_credentials"}, {"POST", "/api/auto_login_preference"},
      {"GET", "/api/auto_login_status"}, {"POST", "/api/auto_login_start"}, {"POST", "/api/auto_login"},
      {"GET", "/api/accounts"},          {"POST", "/api/switch_account"}};
  for (const auto& [method, path] : routes) {
    // The same body goes to every route, including one that would save credentials, so that any
    // write would show up in the file check below.
    auto r = call(method, path, json{{"account", "alice"}, {"password", "p"}, {"save", true}});
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, json({{"success", false}, {"error", "缺少有效凭据"}})) << path;
  }
  // No route created the remember file, so the nonce check ran before any file access.
  EXPECT_FALSE(fs::exists(remember_file));
}

TEST_F(AccountRoutesTest, RememberedPasswordsAreStoredEncryptedAndNeverHandedOut) {
  remember("alice", "alice-pass-1");
  auto file = core::read_file(remember_file);
  // The plain password does not appear anywhere in the file.
  EXPECT_EQ(file.find("alice-pass-1"), std::string::npos);
  auto entry = json::parse(file)["accounts"][0];
  // Only the fixture's Fernet key decrypts the stored entry back to the password.
  EXPECT_EQ(fernet.decrypt(entry["password"].get<std::string>()), "alice-pass-1");

  auto loaded = call("GET", "/api/load_credentials", std::nullopt, true);
  // The page gets only the account and a has_saved_password flag. The password field is empty.
  EXPECT_EQ(loaded.body,
            json({{"success", true}, {"account", "alice"}, {"password", ""}, {"has_saved_password", true}}));

  remember("carol", "carol-pass-1");
  EXPECT_EQ(call("GET", "/api/accounts", std::nullopt, true).body,
            json({{"success", true}, {"accounts", {"alice", "carol"}}, {"last_account", "carol"}}));
  // Saving with save false removes carol's entry and sets last_account to an empty string, not to
  // the remaining account.
  ASSERT_EQ(post("/api/save_credentials", {{"account", "carol"}, {"save", false}}, true).status, 200);
  EXPECT_EQ(call("GET", "/api/accounts", std::nullopt, true).body,
            json({{"success", true}, {"accounts", {"alice"}}, {"last_account", ""}}));
  // With last_account empty, load_credentials answers success false even though alice is still in
  // the list.
  EXPECT_EQ(call("GET", "/api/load_credentials", std::nullopt, true).body, json({{"success", false}}));
}

TEST_F(AccountRoutesTest, AutomaticSignInAtStart) {
  add_local("alice", "alice-pass-1");
  remember("alice", "alice-pass-1");
  EXPECT_EQ(call("GET", "/api/auto_login_status", std::nullopt, true).body,
            json({{"has_auto_login", false}, {"account", ""}}));
  // The page holds no remembered password; the one stored here is enough.
  ASSERT_EQ(post("/api/auto_login_preference", {{"enable", true}, {"account", "alice"}, {"password", ""}}, true).status,
            200);
  EXPECT_EQ(call("GET", "/api/auto_login_status", std::nullopt, true).body,
            json({{"has_auto_login", true}, {"account", "alice"}}));

  auto r = post("/api/auto_login_start", json::object(), true);
  EXPECT_EQ(r.status, 200);
  // The start reply both signs in and gives the page its saved-account fields, with saved_password
  // blank.
  EXPECT_EQ(r.body, json({{"success", true},
                          {"account", "alice"},
                          {"has_auto_login", true},
                          {"saved_account", "alice"},
                          {"saved_password", ""},
                          {"has_saved_password", true}}));
  EXPECT_EQ(status()["user_account"], "alice");
  EXPECT_NE(audit_text().find("AUTO_LOGIN | account=alice | session="), std::string::npos);
  // Of all the requests so far, only this automatic sign-in reached the server's auth endpoint.
  EXPECT_EQ(fake.count("/api/auth_user"), 1u) << "the remote session is renewed";

  // The automatic account must be the one shown first.
  client.set_cookie("");
  remember("carol", "carol-pass-1");
  // The automatic account is alice but carol is now shown first, so the start declines and only
  // returns carol's saved fields.
  r = post("/api/auto_login_start", json::object(), true);
  EXPECT_EQ(r.body, json({{"success", false},
                          {"has_auto_login", false},
                          {"saved_account", "carol"},
                          {"saved_password", ""},
                          {"has_saved_password", true}}));
  EXPECT_EQ(status()["verified"], false);

  ASSERT_EQ(post("/api/auto_login_preference", {{"enable", false}, {"account", "alice"}}, true).status, 200);
  // With the preference turned off, a direct automatic sign-in is refused because none is set.
  EXPECT_EQ(post("/api/auto_login", json::object(), true).body, json({{"error", "未设置自动登录"}}));
}

TEST_F(AccountRoutesTest, SigningOutEndsTheSessionAndHoldsBackAutomaticSignInUntilTheNextSignIn) {
  add_local("alice", "alice-pass-1");
  remember("alice", "alice-pass-1");
  ASSERT_EQ(post("/api/auto_login_preference", {{"enable", true}, {"account", "alice"}, {"password", ""}}, true).status,
            200);
  ASSERT_EQ(post("/api/auto_login_start", json::object(), true).body["success"], true);

  // The logout body needs no nonce, and the audit records which account signed out.
  EXPECT_EQ(post("/api/logout", json::object()).body, json({{"success", true}}));
  EXPECT_EQ(status()["verified"], false);
  EXPECT_NE(audit_text().find("LOGOUT | account=alice | 退出登录"), std::string::npos);
  // The same browser session (a reload) is not signed straight back in.
  auto r = post("/api/auto_login_start", json::object(), true);
  EXPECT_EQ(r.body["success"], false);
  EXPECT_EQ(status()["verified"], false);

  // A sign-in by hand lifts the hold: the next sign-out and start behave as new.
  ASSERT_EQ(post("/api/login", {{"account", "alice"}, {"password", "alice-pass-1"}}).status, 200);
  // A manual sign-in removes the signed_out field from the session.
  EXPECT_FALSE(client.session_fields().contains("signed_out"));
  // A fresh cookie, with the hold lifted, lets the automatic start work again.
  client.set_cookie("");
  EXPECT_EQ(post("/api/auto_login_start", json::object(), true).body["success"], true);
}

TEST_F(AccountRoutesTest, AutomaticSignInFailuresClearTheChoice) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* error;
  };
  // Three ways an automatic sign-in can break: a token the key cannot open, a local hash that no
  // longer matches, and a removed entry. Each has its own message.
  const Case cases[] = {
      {"token from another key",
       [&] {
         auto data = storage::load_remembered(remember_file);
         data["accounts"][0]["password"] = security::Fernet(security::Fernet::generate_key()).encrypt("alice-pass-1");
         storage::save_remembered(remember_file, data);
       },
       "自动登录凭据解密失败"},
      {"password changed here", [&] { accounts.set_password_hash("alice", security::hash_password("other-1")); },
       "账号或密码已失效，请重新登录"},
      {"entry gone",
       [&] {
         auto data = storage::load_remembered(remember_file);
         data["accounts"] = json::array();
         storage::save_remembered(remember_file, data);
       },
       "自动登录凭据已失效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the local row, the remembered entry and the preference before damaging
    // one of them.
    accounts.remove_user("alice");
    add_local("alice", "alice-pass-1");
    remember("alice", "alice-pass-1");
    ASSERT_EQ(
        post("/api/auto_login_preference", {{"enable", true}, {"account", "alice"}, {"password", "x"}}, true).status,
        200);
    c.damage();
    auto r = post("/api/auto_login", json::object(), true);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, json({{"error", c.error}}));
    // Every failure also removes auto_login_account from the file, so the next start does not try
    // again.
    EXPECT_FALSE(storage::load_remembered(remember_file).contains("auto_login_account"));
  }
}

TEST_F(AccountRoutesTest, SwitchingBetweenRememberedAccounts) {
  // Both accounts exist on the server and locally, and both are remembered, so the switch has
  // everything it needs.
  fake.add_account("carol", "carol-pass-1");
  add_local("alice", "alice-pass-1");
  add_local("carol", "carol-pass-1");
  remember("alice", "alice-pass-1");
  remember("carol", "carol-pass-1");
  ASSERT_EQ(login("carol", "carol-pass-1").status, 200);
  auto first_id = session_id();

  auto r = post("/api/switch_account", {{"account", "alice"}}, true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, json({{"success", true}, {"account", "alice"}}));
  EXPECT_EQ(status()["user_account"], "alice");
  // A switch issues a new session id instead of reusing the old one.
  EXPECT_NE(session_id(), first_id) << "a switch makes a new session id";
  // The switched-to account becomes last_account.
  EXPECT_EQ(storage::load_remembered(remember_file)["last_account"], "alice");
  // The audit line names the new session, not the old one.
  EXPECT_NE(audit_text().find("SWITCH_ACCOUNT | account=alice | session=" + session_id().substr(0, 8)),
            std::string::npos);

  EXPECT_EQ(post("/api/switch_account", {{"account", ""}}, true).body, json({{"error", "请指定要切换的账号"}}));
  // An account with no remembered entry or local row is a 404.
  EXPECT_EQ(post("/api/switch_account", {{"account", "dave"}}, true).status, 404);
  // A freeze on the server blocks a switch, even though carol's local status is still active.
  fake.set_status("carol", "frozen");
  r = post("/api/switch_account", {{"account", "carol"}}, true);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, json({{"error", "账号已被冻结，请联系管理员"}}));
  // Once the local hash no longer matches carol's remembered password, the switch refuses her
  // credentials.
  accounts.set_password_hash("carol", security::hash_password("changed-1"));
  EXPECT_EQ(post("/api/switch_account", {{"account", "carol"}}, true).body,
            json({{"error", "账号凭据已失效，请重新登录"}}));
  // None of the refused switches changed the signed-in account.
  EXPECT_EQ(status()["user_account"], "alice");
}

// ---- administration status ------------------------------------------------------------

TEST_F(AccountRoutesTest, AdministrationStatusRoutesAnswerFromTheKeptProbe) {
  EXPECT_EQ(call("GET", "/api/admin/connectivity").body, json({{"online", true}}));
  EXPECT_EQ(call("GET", "/api/admin_status").body, json({{"online", true}}));
  // Both routes answered from one health probe, so the result is shared and cached.
  EXPECT_EQ(fake.count("/api/health"), 1u);

  fake.set_down(true);
  // A new client has no cached probe, so it probes the downed server.
  admin_client::AdminClient fresh{address, timings, db, audit};
  ApiApp app2{FrameOptions{5000, "secret", {}}};
  register_admin_status_routes(app2, fresh);
  lumidrel::testing::ApiClient client2(app2);
  auto get = [&](const std::string& path) {
    auto res = client2.get(path).send();
    // Both routes answer 200 even when offline. Only the body reports the state.
    EXPECT_EQ(res.status, 200);
    return res.json();
  };
  EXPECT_EQ(get("/api/admin/connectivity"), json({{"online", false}}));
  EXPECT_EQ(get("/api/admin_status"), json({{"online", false}}));
  // With the address cleared, admin_status adds a reason while connectivity gives only online
  // false.
  address.set("");
  EXPECT_EQ(get("/api/admin_status"), json({{"online", false}, {"reason", "未配置管理端"}}));
  EXPECT_EQ(get("/api/admin/connectivity"), json({{"online", false}}));
}

}  // namespace
}  // namespace lumidrel::api
