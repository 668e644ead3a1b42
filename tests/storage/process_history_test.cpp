/*
 * Checks ProcessHistory on a real database file. Rows come back for one account only, ordered
 * newest creation time first with ties broken by id, and carry every column, with nulls for fields
 * never given. The list limit is checked for 0 (nothing) and -1 (no limit). Raw SQL inserts set
 * fixed creation times so that the order is predictable.
 */
#include "storage/process_history.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace lumidrel::storage {
namespace {

using nlohmann::json;

class ProcessHistoryTest : public ::testing::Test {
 protected:
  // The schema must exist before any add or list call, so it is created here.
  ProcessHistoryTest() { db.init_db(); }

  // A row written the way an older client or another Part leaves it, with
  // its own creation time.
  void insert(const std::string& account, const std::string& result, const std::string& created_at) {
    // Every raw row has scale 2 and rh_coins 3, so a row read back can be told apart from rows
    // written by add().
    db.get_db().run(
        "INSERT INTO process_history (account, original_name, result_name, tool, scale, rh_coins, created_at) "
        "VALUES (?, 'src.png', ?, 'hd_backup', 2, 3, ?)",
        {account, result, created_at});
  }
  // Reduces rows to their result names in list order, so an ordering can be compared in one check.
  std::vector<std::string> results(const json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["result_name"]);
    return out;
  }

  lumidrel::testing::TempDir dir;
  Database db{dir.path() / "data.db"};
  ProcessHistory history{db};
};

TEST_F(ProcessHistoryTest, RowsComeBackWithEveryColumnNewestFirst) {
  history.add({"alice", "猫.png", "processed_a.png", "ultra_upscale", 2});
  auto rows = history.list_for_account("alice", 10);
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row["account"], "alice");
  EXPECT_EQ(row["original_name"], "猫.png");
  EXPECT_EQ(row["result_name"], "processed_a.png");
  EXPECT_EQ(row["tool"], "ultra_upscale");
  EXPECT_EQ(row["scale"], 2);
  EXPECT_TRUE(row["id"].is_number_integer());
  EXPECT_TRUE(row["created_at"].is_string());
  // Fields that add() is not given are still present as keys, holding null.
  for (const char* column : {"prompt", "params", "result_files", "elapsed_ms", "rh_coins", "status"})
    EXPECT_TRUE(row.contains(column) && row[column].is_null()) << column;

  // Ordered by creation time (newest first), then by id; other accounts apart.
  insert("alice", "old.png", "2020-01-01 00:00:00");
  insert("alice", "new.png", "2030-01-01 00:00:00");
  insert("bob", "bobs.png", "2031-01-01 00:00:00");
  history.add({"alice", "x.png", "processed_b.png", "hd_backup", 2});
  // The 2030 row comes first and the 2020 row last. The two add() rows fall in between, and the
  // later one (larger id) comes first.
  EXPECT_EQ(results(history.list_for_account("alice", 10)),
            (std::vector<std::string>{"new.png", "processed_b.png", "processed_a.png", "old.png"}));
  EXPECT_EQ(results(history.list_for_account("alice", 2)), (std::vector<std::string>{"new.png", "processed_b.png"}));
  EXPECT_EQ(history.list_for_account("alice", 0), json::array());
  // A negative limit returns every row of the account, here 4.
  EXPECT_EQ(history.list_for_account("alice", -1).size(), 4u);
  EXPECT_EQ(history.list_for_account("alice", -1)[0]["rh_coins"], 3);
  EXPECT_EQ(results(history.list_for_account("bob", 10)), (std::vector<std::string>{"bobs.png"}));
  // An account with no rows gives an empty array, not null.
  EXPECT_EQ(history.list_for_account("carol", 10), json::array());
}

}  // namespace
}  // namespace lumidrel::storage
