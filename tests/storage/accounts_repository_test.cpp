/*
 * Tests the accounts repository against a real database file in a temporary folder. User rows are
 * added, looked up, changed and removed by exact account. Older rows with null columns read back
 * as empty strings. Seeding needs both an account and a password and happens only once, and racing
 * adds of one account leave a single row. The fixture builds the schema before each test, and its
 * helpers read the tables with their own queries instead of going through the repository.
 */
#include "storage/accounts_repository.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "security/passwords.hpp"
#include "support/temp_dir.hpp"

namespace lumidrel::storage {
namespace {

using testing::TempDir;

// The repository against a real database file. Checks read the tables with
// plain SQL of their own, so a fault that writes and reads back the same
// wrong way still shows.
class AccountsRepositoryTest : public ::testing::Test {
 protected:
  // init_db runs before any test body, so the users and card_sessions tables exist and start
  // empty.
  AccountsRepositoryTest() { db.init_db(); }

  std::int64_t user_rows() {
    auto conn = db.get_db();
    auto st = conn.query("SELECT COUNT(*) AS n FROM users");
    st.step();
    return st.int64("n");
  }
  // The password column is read into password_hash, bypassing find_user; the result is nullopt
  // when no row matches.
  std::optional<UserRow> stored_user(const std::string& account) {
    auto conn = db.get_db();
    auto st = conn.query("SELECT account, password, status FROM users WHERE account = ?", {account});
    if (!st.step()) return std::nullopt;
    return UserRow{st.text("account"), st.text("password"), st.text("status")};
  }

  // Members are built in declaration order, so the folder exists before db opens its file, and db
  // exists before the repository that uses it.
  TempDir dir;
  Database db{dir.path() / "data.db"};
  AccountsRepository accounts{db};
};

// Every field must match, and a missing row never matches.
bool same(const std::optional<UserRow>& a, const UserRow& b) {
  return a && a->account == b.account && a->password_hash == b.password_hash && a->status == b.status;
}

TEST_F(AccountsRepositoryTest, UserRowsAreStoredChangedAndRemovedByAccount) {
  // Account names are values, never SQL: quotes and wildcards stay text.
  const UserRow rows[] = {
      {"alice", "100000:c2FsdA==:a2V5", "active"},
      {"张三", "h2", "frozen"},
      {"x' OR '1'='1", "h3", "active"},
      {"a%", "h4", "whatever-the-server-said"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.account);
    // Each row is checked three ways: the raw table, find_user and account_status.
    EXPECT_TRUE(accounts.add_user(row));
    EXPECT_TRUE(same(stored_user(row.account), row));
    EXPECT_TRUE(same(accounts.find_user(row.account), row));
    EXPECT_EQ(accounts.account_status(row.account), row.status);
  }
  EXPECT_EQ(user_rows(), 4);
  // a_ and x would match under LIKE or prefix matching, so nullopt shows that lookup is exact.
  EXPECT_EQ(accounts.find_user("a_"), std::nullopt);
  EXPECT_EQ(accounts.find_user("x"), std::nullopt);
  // An injection-shaped account finds nothing.
  EXPECT_EQ(accounts.account_status("' OR ''='"), std::nullopt);

  // A second row for an account is refused and the first stays whole.
  EXPECT_FALSE(accounts.add_user({"alice", "other", "frozen"}));
  EXPECT_TRUE(same(stored_user("alice"), rows[0]));

  // The two changes target different accounts, so each one can be seen to touch only its own row.
  EXPECT_TRUE(accounts.set_password_hash("alice", "new-hash"));
  EXPECT_TRUE(accounts.set_status("x' OR '1'='1", "frozen"));
  EXPECT_TRUE(same(stored_user("alice"), {"alice", "new-hash", "active"}));
  EXPECT_TRUE(same(stored_user("x' OR '1'='1"), {"x' OR '1'='1", "h3", "frozen"}));
  EXPECT_TRUE(same(stored_user("张三"), rows[1])) << "a change touches only its own account";

  // The wildcard account is removed as plain text, and the other three rows remain.
  EXPECT_TRUE(accounts.remove_user("a%"));
  EXPECT_EQ(stored_user("a%"), std::nullopt);
  EXPECT_EQ(user_rows(), 3);

  // Nothing to change for an account without a row.
  EXPECT_FALSE(accounts.set_password_hash("nobody", "h"));
  EXPECT_FALSE(accounts.set_status("nobody", "frozen"));
  EXPECT_FALSE(accounts.remove_user("nobody"));
  EXPECT_EQ(accounts.account_status("nobody"), std::nullopt);
  EXPECT_EQ(user_rows(), 3);
}

TEST_F(AccountsRepositoryTest, NullColumnsOfOlderRowsReadAsEmpty) {
  // The nulls are written with raw SQL, because the repository always writes text.
  db.get_db().exec("INSERT INTO users (account, password, status) VALUES ('bare', NULL, NULL)");
  EXPECT_TRUE(same(accounts.find_user("bare"), {"bare", "", ""}));
  // A null status reads as an empty string, not as nullopt, because the row exists.
  EXPECT_EQ(accounts.account_status("bare"), "");
}

TEST_F(AccountsRepositoryTest, SeedAccountOnlyWhenConfiguredAndOnlyOnce) {
  // An empty password or an empty account means seeding is not configured, so no row is written.
  accounts.seed_users("admin", "");
  EXPECT_EQ(user_rows(), 0);
  accounts.seed_users("", "pw");
  EXPECT_EQ(user_rows(), 0);

  accounts.seed_users("admin", "first");
  // The second call finds the account already present and keeps its hash, so only "first"
  // verifies.
  accounts.seed_users("admin", "second");
  EXPECT_EQ(user_rows(), 1);
  auto row = stored_user("admin");
  ASSERT_TRUE(row);
  EXPECT_TRUE(security::verify_password(row->password_hash, "first"));
  // Seeded accounts start active.
  EXPECT_EQ(row->status, "active");
}

TEST_F(AccountsRepositoryTest, OneOfManySimultaneousAddsOfAnAccountWins) {
  std::atomic<int> added{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  // Six threads race on one account name. Exactly one add must return true and none may throw, so
  // a uniqueness conflict comes back as false rather than as an exception.
  for (int i = 0; i < 6; ++i) {
    writers.emplace_back([&, i] {
      try {
        // Each writer has its own repository, as two processes would.
        if (AccountsRepository(db).add_user({"bob", "hash-" + std::to_string(i), "active"})) ++added;
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(added, 1);
  EXPECT_EQ(user_rows(), 1);
}

TEST_F(AccountsRepositoryTest, ASessionIdIsRecordedOnceForTheFirstAccount) {
  // A session id belongs to the account that first recorded it: alice may add both s1 and s2, but
  // bob's s1 is refused and stores nothing.
  EXPECT_TRUE(accounts.add_session({"alice", "s1"}));
  EXPECT_TRUE(accounts.add_session({"alice", "s2"}));
  EXPECT_FALSE(accounts.add_session({"bob", "s1"}));

  auto conn = db.get_db();
  // Ordering by id checks the insertion order as well as the contents.
  auto st = conn.query("SELECT user_account, session_id FROM card_sessions ORDER BY id");
  std::vector<std::pair<std::string, std::string>> stored;
  while (st.step()) stored.emplace_back(st.text("user_account"), st.text("session_id"));
  EXPECT_EQ(stored, (std::vector<std::pair<std::string, std::string>>{{"alice", "s1"}, {"alice", "s2"}}));

  auto found = accounts.find_session("s1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user_account, "alice");
  EXPECT_EQ(found->session_id, "s1");
  // An id that was never recorded gives nullopt.
  EXPECT_EQ(accounts.find_session("s3"), std::nullopt);
}

}  // namespace
}  // namespace lumidrel::storage
