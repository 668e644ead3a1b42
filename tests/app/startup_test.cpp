/*
 * Checks common_start on an empty temp folder: it creates the local key, the encrypted session
 * secret, the database and an optional seed account, and it refuses to start on a damaged key. It
 * also resolves the administration address, where ADMIN_SERVER_URL wins over the config file,
 * which in turn wins over the default. Each start() captures stdout into output. Contexts started
 * on the same folder read the same stored secret, so a cookie made under one start is verified by
 * the next.
 */
#include <gtest/gtest.h>

#include "app/context.hpp"
#include "core/files.hpp"
#include "security/local_key.hpp"
#include "security/passwords.hpp"
#include "security/session_secret.hpp"
#include "storage/accounts_repository.hpp"
#include "support/api_client.hpp"
#include "support/env_map.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::app {
namespace {

namespace core = lumidrel::core;
namespace security = lumidrel::security;
using nlohmann::json;
using testing::TempDir;

class StartupTest : public ::testing::Test {
 protected:
  TempDir dir;
  testing::EnvMap env_vars{{"LUMIDREL_DEFAULT_ADMIN_SERVER_URL", "https://default.example"}};
  // env looks values up in env_vars, so variables a test adds after construction still reach
  // start(); the seed-account test depends on this.
  platform::EnvLookup env = env_vars.lookup();

  std::unique_ptr<AppContext> start() {
    ::testing::internal::CaptureStdout();
    auto ctx = common_start(env, dir.path());
    output = ::testing::internal::GetCapturedStdout();
    return ctx;
  }

  // GET /api/status on the context's application with the given session cookie.
  static testing::Reply status(AppContext& ctx, const std::string& cookie) {
    testing::ApiClient client(*ctx.api);
    client.set_cookie(std::string(api::SESSION_COOKIE_NAME) + "=" + cookie);
    return client.get("/api/status").send();
  }

  std::string output;
};

TEST_F(StartupTest, SessionsSurviveARestartAndFrozenAccountsAreRefused) {
  auto first = start();
  ASSERT_EQ(first->session_secret.size(), 64u);
  const json fields = {{"logged_in", true}, {"user_account", "alice"}};
  auto cookie = api::SessionCodec(first->session_secret).encode(fields);
  storage::AccountsRepository(first->db).add_user({"alice", security::hash_password("pw"), "active"});
  // The first context is destroyed before the second start on the same folder, so the second can
  // verify the cookie only through the secret stored on disk.
  first.reset();

  auto second = start();
  auto res = status(*second, cookie);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(json::parse(res.body)["verified"], true);

  // A cookie signed with a fresh, unrelated secret is not verified.
  auto foreign = api::SessionCodec(security::make_session_secret()).encode(fields);
  EXPECT_EQ(json::parse(status(*second, foreign).body)["verified"], false);

  // Freezing the account turns the same cookie, verified a moment before, into a 403.
  storage::AccountsRepository(second->db).set_status("alice", "frozen");
  res = status(*second, cookie);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(json::parse(res.body)["error"], "账号已被冻结");
}

TEST_F(StartupTest, FirstStartCreatesKeySecretDatabaseAndSeedAccount) {
  env_vars["SEED_ACCOUNT"] = "root";
  env_vars["SEED_PASSWORD"] = "seed-pw";
  auto ctx = start();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".fernet_key"));
  // The secret file holds the session secret encrypted with the local key; decrypting it gives
  // back the secret in memory.
  EXPECT_EQ(ctx->fernet->decrypt(core::read_file(dir.path() / ".session_secret")), ctx->session_secret);
  auto seeded = storage::AccountsRepository(ctx->db).find_user("root");
  ASSERT_TRUE(seeded);
  EXPECT_TRUE(security::verify_password(seeded->password_hash, "seed-pw"));
  // Without a config file or ADMIN_SERVER_URL, the default from LUMIDREL_DEFAULT_ADMIN_SERVER_URL
  // is used unchanged.
  EXPECT_EQ(ctx->admin_server_url.get(), "https://default.example");
  // The integrity record belongs to the server's own start, not the common one.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".db_integrity"));
}

TEST_F(StartupTest, AdministrationAddressPrecedence) {
  core::write_file_atomic(dir.path() / "server_config.json", R"({"admin_server_url": "https://file.example/"})");
  EXPECT_EQ(start()->admin_server_url.get(), "https://file.example");
  EXPECT_TRUE(json::parse(core::read_file(dir.path() / "server_config.json")).contains("_signature"));

  env_vars["ADMIN_SERVER_URL"] = "https://env.example/";
  auto ctx = start();
  // ADMIN_SERVER_URL overrides the file's address and keeps its trailing slash.
  EXPECT_EQ(ctx->admin_server_url.get(), "https://env.example/");
  ctx->server_config->load_server_config();  // a later reload keeps the environment's address
  EXPECT_EQ(ctx->admin_server_url.get(), "https://env.example/");
}

TEST_F(StartupTest, DamagedLocalKeyStopsTheStart) {
  core::write_file_atomic(security::get_fernet_key_path(dir.path()), "damaged");
  // A key file holding bytes that are not a valid key makes common_start throw invalid_argument
  // instead of creating a new key.
  EXPECT_THROW(common_start(env, dir.path()), std::invalid_argument);
}

}  // namespace
}  // namespace lumidrel::app
