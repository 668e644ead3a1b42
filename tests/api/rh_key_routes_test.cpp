// The RunningHub key routes on the real key vault and RunningHub client,
// against the fake RunningHub on 127.0.0.1.
#include "api/rh_key_routes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api/frame/app.hpp"
#include "cloud/runninghub_client.hpp"
#include "fakes/fake_runninghub.hpp"
#include "support/api_client.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::api {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Registered on the fake in SetUp: two keys with balances 88 and 150.5, and a third marked
// revoked.
constexpr const char* kStudioKey = "rh-studio-0123456789";
constexpr const char* kHomeKey = "rh-home-9876543210ab";
constexpr const char* kRevokedKey = "rh-revoked-aaaa5555";

// Reads the whole key file as bytes, so tests can check that it stays exactly unchanged.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class RhKeyRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    // Short waits, so a service that is down fails within a moment.
    runninghub = std::make_unique<cloud::RunningHubApi>(
        fake.url(), [this](const std::string& a) { return vault.get_rh_api_key(a); }, dir.path(),
        config::Timings{}.scaled(0.01));
    fake.add_key(kStudioKey, 88);
    fake.add_key(kHomeKey, 150.5);
    fake.add_key(kRevokedKey, 10, /*revoked=*/true);
    // The balance callback queries RunningHub for one key at a time, so each key's result can be
    // reported on its own.
    register_rh_key_routes(
        app, {vault, [this](const std::string& key) { return runninghub->rh_query_account_status_for_key(key); }});
    // Requests come from the account ann until a test signs in as another.
    client.signed_in("ann");
  }

  // Adds a key through the route; answers its id.
  std::string add(const std::string& key, const std::string& name = "") {
    auto r = client.post("/api/rh-keys").json({{"api_key", key}, {"name", name}}).send();
    EXPECT_EQ(r.status, 200) << r.body;
    // value() yields an empty id when the answer has no key entry, and the status check above then
    // reports the failure.
    return r.json()["key"].value("id", "");
  }
  json keys() { return client.get("/api/rh-keys").send().json()["keys"]; }

  lumidrel::testing::TempDir dir;
  fakes::FakeRunningHub fake;
  // The vault keeps the keys in an encrypted JSON file in the temp dir, under a fresh Fernet key
  // for each test.
  cloud::RhKeyVault vault{dir.path() / "user_rh_keys.json", security::Fernet{security::Fernet::generate_key()}};
  std::unique_ptr<cloud::RunningHubApi> runninghub;
  ApiApp app{FrameOptions{5000, "secret", {}}};
  lumidrel::testing::ApiClient client{app};
};

// One valid key is saved first so the file exists. Each refused request must then leave it byte
// for byte as before.
TEST_F(RhKeyRoutesTest, RefusedKeysAnswer400AndLeaveTheFileAlone) {
  add(kStudioKey, "工作室");
  const auto before = slurp(dir.path() / "user_rh_keys.json");
  struct Case {
    const char* route;
    json body;
    json answer;
  };
  // Five characters count as too short and 513 as too long, while blank or missing keys get a
  // different message. The older /api/rh-key route answers without a success field.
  const Case cases[] = {
      {"/api/rh-keys", {{"api_key", "12345"}}, {{"success", false}, {"error", "API Key 长度不正确"}}},
      {"/api/rh-keys", {{"api_key", "   "}}, {{"success", false}, {"error", "请输入 RunningHub API Key"}}},
      {"/api/rh-keys", json::object(), {{"success", false}, {"error", "请输入 RunningHub API Key"}}},
      {"/api/rh-keys", {{"api_key", std::string(513, 'k')}}, {{"success", false}, {"error", "API Key 长度不正确"}}},
      {"/api/rh-key", {{"api_key", "12345"}}, {{"error", "API Key 长度不正确"}}},
      {"/api/rh-key", json::object(), {{"error", "请输入 RunningHub API Key"}}},
  };
  for (const auto& c : cases) {
    auto r = client.post(c.route).json(c.body).send();
    EXPECT_EQ(r.status, 400) << c.route << " " << c.body;
    EXPECT_EQ(r.json(), c.answer) << c.route << " " << c.body;
  }
  EXPECT_EQ(slurp(dir.path() / "user_rh_keys.json"), before);
}

TEST_F(RhKeyRoutesTest, PutChangesOnlyWhatTheBodyNames) {
  const auto id = add(kStudioKey, "工作室");
  const auto masked = keys()[0]["masked"];
  // The masked form keeps the first six and the last four characters, with *** between them.
  EXPECT_EQ(masked, "rh-stu***6789");

  // Only a name: renamed, key untouched.
  auto r = client.put("/api/rh-keys/" + id).json({{"name", "备用"}}).send();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["keys"][0]["name"], "备用");
  EXPECT_EQ(r.json()["keys"][0]["masked"], masked);
  // A blank name keeps the old one; a null key counts as absent.
  r = client.put("/api/rh-keys/" + id).json({{"name", "  "}, {"api_key", nullptr}}).send();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["keys"][0]["name"], "备用");
  // The vault still answers the original key for ann after the null api_key.
  EXPECT_EQ(vault.get_rh_api_key("ann"), kStudioKey);
  // A new key replaces the old one under the same id and name.
  r = client.put("/api/rh-keys/" + id).json({{"api_key", kHomeKey}}).send();
  ASSERT_EQ(r.status, 200) << r.body;
  // The replaced key keeps its id.
  EXPECT_EQ(r.json()["keys"][0]["id"], id);
  EXPECT_EQ(vault.get_rh_api_key("ann"), kHomeKey);
  // A refused key: 400 with success false, nothing changed.
  r = client.put("/api/rh-keys/" + id).json({{"api_key", "short"}}).send();
  // The short key is checked before anything is written, so the key saved before it remains.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), json({{"success", false}, {"error", "API Key 长度不正确"}}));
  EXPECT_EQ(vault.get_rh_api_key("ann"), kHomeKey);
}

// bob gets a key of his own, so the 404s come from the ownership check rather than from an empty
// key list.
TEST_F(RhKeyRoutesTest, AnotherAccountsKeyIsNotFoundForEveryRoute) {
  const auto anns = add(kStudioKey);
  client.signed_in("bob");
  add(kHomeKey);
  const json not_found = {{"success", false}, {"error", "RH Key 不存在"}};
  // Update, delete and select are all tried on ann's id from bob's session, and each must answer
  // the same not-found body.
  const lumidrel::testing::Reply replies[] = {client.put("/api/rh-keys/" + anns).json({{"name", "x"}}).send(),
                                              client.del("/api/rh-keys/" + anns).send(),
                                              client.post("/api/rh-keys/" + anns + "/select").send()};
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json(), not_found);
  }
  client.signed_in("ann");
  // Back as ann, her one key is untouched and still the one the vault answers.
  EXPECT_EQ(keys().size(), 1u);
  EXPECT_EQ(vault.get_rh_api_key("ann"), kStudioKey);
}

TEST_F(RhKeyRoutesTest, SelectDeleteAndTheOlderSingleKeyForm) {
  const auto first = add(kStudioKey, "一");
  const auto second = add(kHomeKey, "二");
  add(kRevokedKey, "三");

  // Selecting changes which key the vault answers for ann, and so which key RunningHub calls use.
  auto r = client.post("/api/rh-keys/" + second + "/select").send();
  ASSERT_EQ(r.status, 200) << r.body;
  // Keys are listed in the order they were added, so index 1 is the second key.
  EXPECT_EQ(r.json()["keys"][1]["selected"], true);
  EXPECT_EQ(vault.get_rh_api_key("ann"), kHomeKey);

  // Deleting the selected key hands the selection to the first one left.
  r = client.del("/api/rh-keys/" + second).send();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["keys"].size(), 2u);
  EXPECT_EQ(r.json()["keys"][0]["id"], first);
  EXPECT_EQ(r.json()["keys"][0]["selected"], true);

  // The single-key form replaces all of them by one "默认 Key".
  r = client.post("/api/rh-key").json({{"api_key", kHomeKey}}).send();
  EXPECT_EQ(r.json(), json({{"success", true}, {"has_key", true}}));
  auto now = keys();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0]["name"], "默认 Key");
  EXPECT_EQ(now[0]["selected"], true);
  // The older GET reports only whether a key exists.
  EXPECT_EQ(client.get("/api/rh-key").send().json(), json({{"has_key", true}}));

  // Deleting through the single-key route removes every key at once.
  r = client.del("/api/rh-key").send();
  EXPECT_EQ(r.json(), json({{"success", true}, {"has_key", false}}));
  EXPECT_EQ(client.get("/api/rh-key").send().json(), json({{"has_key", false}}));
  EXPECT_TRUE(keys().empty());
}

// The revoked key's failure stays in its own entry, while the good key's balance still comes back.
TEST_F(RhKeyRoutesTest, BalancesKeepEachKeysFailureInItsOwnEntryAndNeverShowAKey) {
  add(kStudioKey, "好");
  add(kRevokedKey, "坏");
  auto r = client.get("/api/rh-keys/balances").send();
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = r.json();
  EXPECT_EQ(body["success"], true);
  ASSERT_EQ(body["balances"].size(), 2u);
  const auto& good = body["balances"][0];
  const auto& bad = body["balances"][1];
  EXPECT_EQ(good["name"], "好");
  EXPECT_EQ(good["success"], true);
  EXPECT_EQ(good["balance"], 88);
  // The first key added is the selected one.
  EXPECT_EQ(good["selected"], true);
  EXPECT_FALSE(good.contains("error"));
  EXPECT_EQ(bad["success"], false);
  EXPECT_TRUE(bad["balance"].is_null());
  EXPECT_FALSE(bad.value("error", "").empty());
  // A failed entry still shows its masked key: the first six and the last four characters.
  EXPECT_EQ(bad["masked"], "rh-rev***5555");
  // No raw key appears anywhere in the body.
  for (const char* key : {kStudioKey, kRevokedKey}) EXPECT_EQ(r.body.find(key), std::string::npos) << key;
}

TEST_F(RhKeyRoutesTest, TheSelectedBalanceOrA502ThatNamesNoKey) {
  // No key yet.
  auto r = client.get("/api/rh-balance").send();
  // Even with no key configured, the route answers 502.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json(), json({{"success", false}, {"error", "RunningHub API Key 未配置"}}));

  add(kHomeKey);
  r = client.get("/api/rh-balance").send();
  ASSERT_EQ(r.status, 200) << r.body;
  // The balance passes through as the fake's number, 150.5.
  EXPECT_EQ(r.json(), json({{"success", true}, {"balance", 150.5}}));

  // Both the POST and its GET fallback fail: the error says so without the
  // key, though the fallback carried it in its address.
  fake.fail_next("/uc/openapi/accountStatus", 100);
  r = client.get("/api/rh-balance").send();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json()["success"], false);
  EXPECT_FALSE(r.json().value("error", "").empty());
  // The GET fallback carried the key in its URL, but the error that is answered must not echo it.
  EXPECT_EQ(r.body.find(kHomeKey), std::string::npos) << r.body;
  bool fell_back = false;
  // Any GET among the recorded calls to this path proves that the fallback ran.
  for (const auto& call : fake.requests("/uc/openapi/accountStatus")) fell_back |= call.method == "GET";
  EXPECT_TRUE(fell_back);
}

// Every route, including those with an id in the path, refuses a missing or account-less session
// before reaching the vault.
TEST_F(RhKeyRoutesTest, EveryRouteNeedsASignedInAccount) {
  const char* routes[][2] = {{"GET", "/api/rh-key"},    {"POST", "/api/rh-key"},      {"DELETE", "/api/rh-key"},
                             {"GET", "/api/rh-keys"},   {"POST", "/api/rh-keys"},     {"GET", "/api/rh-keys/balances"},
                             {"PUT", "/api/rh-keys/x"}, {"DELETE", "/api/rh-keys/x"}, {"POST", "/api/rh-keys/x/select"},
                             {"GET", "/api/rh-balance"}};
  for (const auto& [method, route] : routes) {
    // An empty cookie drops the session entirely.
    client.set_cookie("");
    // A well-formed key goes in every body, so the 401 cannot come from key validation.
    EXPECT_EQ(client.request(method, route).json({{"api_key", kStudioKey}}).send().status, 401) << route;
    // Signed in, but the session names no account.
    client.set_cookie(client.session_cookie({{"logged_in", true}}));
    auto r = client.request(method, route).json({{"api_key", kStudioKey}}).send();
    EXPECT_EQ(r.status, 401) << route;
    EXPECT_EQ(r.json().value("error", ""), "未登录") << route;
  }
  // No route wrote the key file.
  EXPECT_FALSE(fs::exists(dir.path() / "user_rh_keys.json"));
}

}  // namespace
}  // namespace lumidrel::api
