// The administration server session against the fake server: verdicts and
// the remote session, the reachability cache, status reads, the background
// refresh, the watcher and which requests bypass a proxy.
#include "admin_client/admin_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/files.hpp"
#include "fakes/fake_admin_server.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::admin_client {
namespace {

namespace config = lumidrel::config;
namespace core = lumidrel::core;
namespace storage = lumidrel::storage;
using fakes::FakeAction;
using fakes::FakeAdminServer;
using fakes::Mode;
using lumidrel::testing::eventually;
using namespace std::chrono_literals;

// Each test gets its own fake administration server, its own temporary folder holding a fresh
// database and audit log, and a client that is built only when first asked for, so a test can
// change `address` or `timings` before the client exists.
class AdminSessionTest : public ::testing::Test {
 protected:
  // The fake is started and `address` points at it before any client exists. The account "alice"
  // is known to the fake only; tests that need a local account add it with `add_local`.
  AdminSessionTest() {
    EXPECT_TRUE(fake.start());
    db.init_db();
    address.set(fake.url());
    fake.add_account("alice", "alice-pass-1", "active", "alice@example.com");
  }

  // Built with the address and timings as they stand at the first call. A test that resets
  // `client_` gets a new client on its next call, and the destruction in between is where the
  // tests expect background refreshes and the watcher to be finished.
  AdminClient& client() {
    if (!client_) client_ = std::make_unique<AdminClient>(address, timings, db, audit);
    return *client_;
  }
  void add_local(const std::string& account, const std::string& status) { accounts.add_user({account, "x", status}); }
  // An audit file that does not exist yet reads as "", so tests can expect an empty text to mean
  // no audit line was written.
  std::string audit_text() { return core::try_read_file(audit.path()).value_or(""); }

  // Members are built in this order and destroyed in reverse: `db` needs `dir`, `audit` needs
  // `dir` and `db`, `accounts` needs `db`. `client_` is declared last, so it goes first, before
  // the storage it writes to.
  FakeAdminServer fake;
  lumidrel::testing::TempDir dir;
  storage::Database db{dir.path() / "data.db"};
  storage::AuditLog audit{dir.path(), db};
  storage::AccountsRepository accounts{db};
  config::AdminAddress address;
  config::Timings timings;
  std::unique_ptr<AdminClient> client_;
};

// The first expectation is the well-known SHA-256 digest of "abc". The second checks that
// non-ASCII text is hashed as its UTF-8 bytes, against the fake's own digest.
TEST(SyncHash, IsLowercaseHexSha256OfTheUtf8Bytes) {
  EXPECT_EQ(make_sync_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(make_sync_hash("密码"), fakes::sha256_hex("密码"));
}

// The sign-in verdict is the server's JSON. The one token the fake issued becomes the remote
// session and is then sent as a Bearer header on later calls.
TEST_F(AdminSessionTest, AnAcceptedSignInHoldsTheTokenForLaterCalls) {
  auto verdict = client().auth_via_admin("alice", "alice-pass-1");
  ASSERT_TRUE(verdict);
  EXPECT_EQ((*verdict)["success"], true);
  ASSERT_EQ(fake.issued_tokens().size(), 1u);
  auto token = fake.issued_tokens()[0];
  EXPECT_EQ(client().remote_session().token, token);
  EXPECT_EQ(client().remote_session().expires_at, "2099-01-01T00:00:00Z");
  EXPECT_EQ(client().remote_auth_headers(), (std::map<std::string, std::string>{{"Authorization", "Bearer " + token}}));

  // The sign-in body carries the account, the plain password and its SHA-256 hex digest side by
  // side.
  auto sent = fake.requests("/api/auth_user").at(0);
  EXPECT_EQ(
      sent.json_body(),
      json({{"account", "alice"}, {"password", "alice-pass-1"}, {"password_hash", fakes::sha256_hex("alice-pass-1")}}));
  EXPECT_EQ(sent.authorization, "") << "sign-in carries no authorisation";

  // The status read presents the session.
  EXPECT_EQ(client().sync_pull_from_admin("alice"), "active");
  // The status read goes to /api/config with the session's Bearer token and the account as a query
  // parameter.
  EXPECT_EQ(fake.requests("/api/config").at(0).authorization, "Bearer " + token);
  EXPECT_EQ(fake.requests("/api/config").at(0).query.at("account"), "alice");
}

// Every case first signs in successfully, so that a session exists to be dropped. A refused or
// unusable sign-in always leaves the token empty. A 200 that is not JSON gives no verdict at all,
// as an unreachable server does. A 200 without a token still counts as success but keeps no
// session.
TEST_F(AdminSessionTest, RefusalsAndBadAnswersGiveTheseVerdictsAndDropTheSession) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    std::optional<json> verdict;
  };
  const Case cases[] = {
      {"bad credentials", 401, R"({"error":"x","code":"BAD_CREDENTIALS"})",
       json({{"success", false}, {"status_code", 401}, {"error", "x"}, {"code", "BAD_CREDENTIALS"}})},
      {"refusal without message", 403, R"({"success":false})",
       json({{"success", false}, {"status_code", 403}, {"error", ""}})},
      {"error page", 502, "<html>bad gateway</html>", json({{"success", false}, {"status_code", 502}, {"error", ""}})},
      {"200 that is not JSON", 200, "<html>ok</html>", std::nullopt},
      {"200 without a token", 200, R"({"success":true})", json({{"success", true}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's scripted reply so that the preparatory sign-in gets the fake's
    // normal answer.
    fake.clear_scripts();
    ASSERT_TRUE(client().auth_via_admin("alice", "alice-pass-1").value_or(json())["success"].get<bool>());
    ASSERT_FALSE(client().remote_auth_headers().empty());
    fake.set_reply("/api/auth_user", c.status, c.body);
    EXPECT_EQ(client().auth_via_admin("alice", "alice-pass-1"), c.verdict);
    EXPECT_TRUE(client().remote_auth_headers().empty());
    EXPECT_EQ(client().remote_session().token, "");
  }
}

// The password goes into the request, but the console line logged on failure must not contain it.
TEST_F(AdminSessionTest, AnUnreachableServerGivesNoVerdictAndAConsoleLine) {
  ASSERT_TRUE(client().auth_via_admin("alice", "alice-pass-1"));
  fake.set_down(true);
  ::testing::internal::CaptureStdout();
  auto verdict = client().auth_via_admin("alice", "alice-pass-1");
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(verdict);
  EXPECT_TRUE(client().remote_auth_headers().empty()) << "the previous token is gone either way";
  EXPECT_NE(out.find("[认证] admin auth failed(alice): "), std::string::npos) << out;
  EXPECT_EQ(out.find("alice-pass-1"), std::string::npos);
}

// With an empty address, every call gives up before connecting. Reads give no value, the
// background pull does nothing, and `send_account_message` throws `net::HttpError`. The fake
// records no request at all.
TEST_F(AdminSessionTest, WithoutAnAddressNothingIsSent) {
  address.set("");
  EXPECT_FALSE(client().auth_via_admin("alice", "alice-pass-1"));
  EXPECT_FALSE(client().is_admin_reachable());
  EXPECT_FALSE(client().sync_pull_from_admin("alice"));
  EXPECT_FALSE(client().sync_status_before_use("alice"));
  client().pull_status_from_admin("alice");
  EXPECT_THROW(client().send_account_message("/api/auth/send_register_code", {{"email", "a@b.cc"}}), net::HttpError);
  EXPECT_TRUE(fake.requests().empty());
}

// The first probe is cached, so the second call sends nothing.
TEST_F(AdminSessionTest, APositiveProbeIsKeptForTheCacheTimeOnOneConnection) {
  EXPECT_TRUE(client().is_admin_reachable());
  EXPECT_TRUE(client().is_admin_reachable());
  EXPECT_EQ(fake.count("/api/health"), 1u);
  // Once the answer is old, the next call probes again on the kept connection.
  timings.admin_reachable_cache = 50ms;
  // A fresh client has no cached answer, so it probes once under the 50 ms cache. After 80 ms that
  // answer is stale and it probes again, giving 1 + 2 = 3 probes in total.
  client_.reset();
  EXPECT_TRUE(client().is_admin_reachable());
  std::this_thread::sleep_for(80ms);
  EXPECT_TRUE(client().is_admin_reachable());
  auto probes = fake.requests("/api/health");
  ASSERT_EQ(probes.size(), 3u);
  // Equal client ports on the two later probes show that the second one reused the first one's TCP
  // connection.
  EXPECT_EQ(probes[1].remote_port, probes[2].remote_port);
}

// Two refused probes make two requests because a failure is not cached. The next success is
// cached, so it still answers true after the server goes down.
TEST_F(AdminSessionTest, ANegativeProbeIsNeverKept) {
  fake.set_mode(Mode::Refusing, "/api/health");
  EXPECT_FALSE(client().is_admin_reachable());
  EXPECT_FALSE(client().is_admin_reachable());
  EXPECT_EQ(fake.count("/api/health"), 2u);
  fake.clear_scripts();
  EXPECT_TRUE(client().is_admin_reachable());
  fake.set_down(true);
  EXPECT_TRUE(client().is_admin_reachable()) << "still within the minute of the last good probe";
}

// With 100 ms to connect and 150 ms to read against a 3 s delay, the probe must fail well within
// 1.5 s, which leaves slack for a busy machine.
TEST_F(AdminSessionTest, ASlowServerIsUnreachableAfterTheTimeouts) {
  timings.admin_connect_timeout = 100ms;
  timings.admin_read_timeout = 150ms;
  fake.set_delay(3s, "/api/health");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client().is_admin_reachable());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// An answer of "{}" has no account status, so the read gives no value, the local status stays
// "active" and nothing is audited. A body that is not JSON also gives no value and logs a console
// line.
TEST_F(AdminSessionTest, AStatusReadWithoutAStatusChangesNothing) {
  add_local("alice", "active");
  ASSERT_TRUE(client().auth_via_admin("alice", "alice-pass-1"));
  fake.set_reply("/api/config", 200, "{}");
  EXPECT_FALSE(client().sync_status_before_use("alice"));
  EXPECT_EQ(accounts.account_status("alice"), "active");
  EXPECT_EQ(audit_text(), "");

  fake.set_reply("/api/config", 200, "not json");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(client().sync_pull_from_admin("alice"));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("[同步] 拉取管理端数据失败(alice): "), std::string::npos);
}

// The before-use read returns the server's status, stores it in the local accounts table and
// writes a SYNC_BEFORE_USE audit line.
TEST_F(AdminSessionTest, StatusBeforeUseStoresAndAuditsWhatTheServerSays) {
  add_local("alice", "active");
  ASSERT_TRUE(client().auth_via_admin("alice", "alice-pass-1"));
  fake.set_status("alice", "frozen");
  EXPECT_EQ(client().sync_status_before_use("alice"), "frozen");
  EXPECT_EQ(accounts.account_status("alice"), "frozen");
  EXPECT_NE(audit_text().find("SYNC_BEFORE_USE | account=alice | 状态=frozen 已同步"), std::string::npos)
      << audit_text();
}

// A refresh started at sign-in whose answer comes late must not put back the
// status a later read has replaced: a frozen account would be let through.
TEST_F(AdminSessionTest, ALateAnswerOfAnEarlierReadNeverReplacesANewerOne) {
  // The local status starts "active"; the late answer would put back that same value.
  add_local("alice", "active");
  ASSERT_TRUE(client().auth_via_admin("alice", "alice-pass-1"));
  // Only the first /api/config request gets this reply, "active" after 1.5 s. Later requests get
  // the fake's normal answer.
  auto late = FakeAction::reply(200, R"({"account_status":"active"})");
  late.delay = 1500ms;
  fake.push("/api/config", late);
  std::atomic<int> answered{0};
  // Counts /api/config requests as the fake handles them, so the test can wait until both reads
  // have reached it.
  fake.on_request("/api/config", [&] { ++answered; });
  client().pull_status_from_admin("alice");
  // Waiting for the first request to arrive makes sure the background read is the earlier of the
  // two.
  ASSERT_TRUE(eventually([&] { return fake.count("/api/config") == 1; }));
  fake.set_status("alice", "frozen");
  // The second read returns "frozen" at once while the first is still held back by its delay.
  EXPECT_EQ(client().sync_status_before_use("alice"), "frozen");
  ASSERT_TRUE(eventually([&] { return answered == 2; }));
  std::this_thread::sleep_for(300ms);  // the late answer is handled
  // Destroying the client ends its background work before the stored status is checked.
  client_.reset();
  EXPECT_EQ(accounts.account_status("alice"), "frozen");
  // No SYNC_STATUS line means the late "active" answer was neither stored nor audited.
  EXPECT_EQ(audit_text().find("SYNC_STATUS"), std::string::npos);
}

// The refresh call must return in under 200 ms although the server holds the answer for 300 ms, so
// the read runs in the background. Its result appears later in the accounts table and the audit
// log.
TEST_F(AdminSessionTest, TheBackgroundRefreshReturnsAtOnceAndStoresAChangedStatus) {
  add_local("alice", "active");
  ASSERT_TRUE(client().auth_via_admin("alice", "alice-pass-1"));
  fake.set_status("alice", "frozen");
  fake.set_delay(300ms, "/api/config");
  auto start = std::chrono::steady_clock::now();
  client().pull_status_from_admin("alice");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_TRUE(eventually([&] { return accounts.account_status("alice") == "frozen"; }));
  EXPECT_TRUE(eventually([&] {
    return audit_text().find("SYNC_STATUS | account=alice | 管理端状态=frozen → 已同步") != std::string::npos;
  }));

  // An unchanged status is not written again; an unknown local account is left alone.
  fake.clear_scripts();
  client().pull_status_from_admin("alice");
  client().pull_status_from_admin("nobody");
  // One /api/config request from the first part plus two now make 3.
  EXPECT_TRUE(eventually([&] { return fake.count("/api/config") == 3; }));
  std::this_thread::sleep_for(300ms);  // their answers are handled
  client_.reset();
  auto text = audit_text();
  // The first SYNC_STATUS line equals the last one, so there is exactly one: the "alice" refresh
  // repeats an unchanged status and "nobody" has no local account.
  EXPECT_EQ(text.find("SYNC_STATUS"), text.rfind("SYNC_STATUS"));
}

// A cache time of 0 makes every watcher tick send a real probe. With a 40 ms period, three probes
// arrive quickly.
TEST_F(AdminSessionTest, TheWatcherProbesAtItsPeriodUntilTheClientGoes) {
  timings.connectivity_watch_period = 40ms;
  timings.admin_reachable_cache = 0ms;
  client().watch_admin_connectivity();
  client().watch_admin_connectivity();  // a second start does nothing
  EXPECT_TRUE(eventually([&] { return fake.count("/api/health") >= 3; }));
  // Destroying the client stops the watcher. No probe may follow in the next 120 ms, three
  // periods.
  client_.reset();
  auto probes = fake.count("/api/health");
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(fake.count("/api/health"), probes);
}

// In Silent mode the fake takes the connection and never answers, so the probe hangs until it
// gives up.
TEST_F(AdminSessionTest, GoingAwayAbandonsAProbeThatHangs) {
  timings.connectivity_watch_period = 10ms;
  fake.set_mode(Mode::Silent, "/api/health");
  client().watch_admin_connectivity();
  ASSERT_TRUE(eventually([&] { return fake.count("/api/health") >= 1; }));
  auto start = std::chrono::steady_clock::now();
  client_.reset();
  // Not the 55 s of the default timeouts: the probe gives up at its next check.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

using lumidrel::testing::ScopedEnv;

// A second fake serves as the HTTP proxy, and both no_proxy variables are unset, so nothing in the
// environment exempts the administration address. Sign-in, health, status reads and the background
// refresh must still go direct.
TEST_F(AdminSessionTest, SignInHealthAndStatusBypassAProxyThatRegistrationUses) {
  FakeAdminServer proxy;
  ASSERT_TRUE(proxy.start());
  ScopedEnv http_proxy("http_proxy", proxy.url().c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);

  add_local("alice", "active");
  EXPECT_TRUE(client().auth_via_admin("alice", "alice-pass-1"));
  EXPECT_TRUE(client().is_admin_reachable());
  EXPECT_EQ(client().sync_pull_from_admin("alice"), "active");
  client().pull_status_from_admin("alice");
  // Destroying the client here waits out the background refresh before the proxy's log is read.
  client_.reset();
  EXPECT_TRUE(proxy.requests().empty());

  // Registration messages do use the proxy. The proxy sees the request, with the endpoint in its
  // path, and the administration fake sees none.
  client().send_account_message("/api/auth/send_register_code", {{"email", "bob@example.com"}});
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_NE(proxy.requests()[0].path.find("/api/auth/send_register_code"), std::string::npos);
  EXPECT_EQ(fake.count("/api/auth/send_register_code"), 0u);
}

}  // namespace
}  // namespace lumidrel::admin_client
