/*
 * Tests database setup. On an empty file, init_db creates five tables with fixed column lists,
 * turns on WAL journaling, adds the img2img account index and sets a 5000 ms busy timeout. On an
 * older database it adds missing columns in place, keeps existing rows, and can run again without
 * changing anything. Several threads starting at once on an old file all succeed. kSchema holds
 * the expected columns per table; they are compared in order on a fresh database and as a subset
 * after migration.
 */
#include "storage/database.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/temp_dir.hpp"

namespace lumidrel::storage {
namespace {

using testing::TempDir;
using Columns = std::vector<std::string>;

class DatabaseTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The schema is not built here; each test chooses whether init_db runs on an empty file or on a
  // hand-built older schema.
  Database db{dir.path() / "data.db"};

  std::int64_t count(const std::string& table) {
    auto conn = db.get_db();
    // Table names come from the test itself.
    auto st = conn.query("SELECT COUNT(*) AS n FROM " + table);
    st.step();
    return st.int64("n");
  }
};

// std::map walks the tables in name order, which does not matter because each table is checked by
// name.
const std::map<std::string, Columns> kSchema = {
    {"users", {"id", "account", "password", "status", "created_at"}},
    {"card_sessions", {"id", "user_account", "session_id", "activated_at"}},
    {"audit_log", {"id", "action", "account", "detail", "created_at"}},
    {"process_history",
     {"id", "account", "original_name", "result_name", "tool", "scale", "prompt", "params", "result_files",
      "elapsed_ms", "rh_coins", "status", "created_at"}},
    {"img2img_history",
     {"id", "account", "request_id", "prompt", "model", "model_config_id", "resolution", "ratio", "count",
      "preserve_ratio", "status", "error_message", "elapsed_ms", "job_id", "created_at", "updated_at"}},
};

TEST_F(DatabaseTest, FreshDatabaseGetsTheWholeSchemaInWalMode) {
  db.init_db();
  auto conn = db.get_db();
  // Full ordered lists are compared, so an extra, missing or reordered column fails.
  for (const auto& [table, columns] : kSchema) EXPECT_EQ(conn.table_columns(table), columns) << table;
  auto mode = conn.query("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.text("journal_mode"), "wal");
  EXPECT_TRUE(
      conn.query("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_img2img_history_account'").step());
  auto timeout = conn.query("PRAGMA busy_timeout");
  ASSERT_TRUE(timeout.step());
  // busy_timeout reports its value in milliseconds in a column named timeout.
  EXPECT_EQ(timeout.int64("timeout"), 5000);
}

TEST_F(DatabaseTest, OldDatabaseMigratesInPlaceWithoutLosingRows) {
  {
    auto conn = db.get_db();
    // This is an older schema: users lacks status, process_history lacks prompt, params,
    // result_files, elapsed_ms, rh_coins and status, img2img_history lacks elapsed_ms and job_id,
    // and card_sessions and audit_log do not exist yet.
    conn.exec(R"sql(
      CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT UNIQUE, password TEXT,
                          created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE process_history (id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT, original_name TEXT,
                                    result_name TEXT, tool TEXT, scale INTEGER,
                                    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE img2img_history (id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL,
                                    request_id TEXT NOT NULL, prompt TEXT, model TEXT, model_config_id TEXT,
                                    resolution TEXT, ratio TEXT, count INTEGER DEFAULT 1,
                                    preserve_ratio INTEGER DEFAULT 0, status TEXT, error_message TEXT,
                                    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
                                    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, UNIQUE(account, request_id));
      INSERT INTO users (account, password) VALUES ('alice', 'h1'), ('bob', 'h2');
      INSERT INTO process_history (account, original_name, result_name, tool, scale)
        VALUES ('alice', 'a.png', 'processed_a.png', 'hd_backup', 2), ('bob', 'b.jpg', 'processed_b.png', 'portrait_hd', 1);
      INSERT INTO img2img_history (account, request_id, prompt, status) VALUES ('alice', 'r1', 'cat', 'done');
    )sql");
  }
  db.init_db();
  db.init_db();  // every start migrates again; the second run must change nothing

  EXPECT_EQ(count("users"), 2);
  EXPECT_EQ(count("process_history"), 2);
  EXPECT_EQ(count("img2img_history"), 1);
  auto conn = db.get_db();
  for (const auto& [table, columns] : kSchema) {
    auto actual = conn.table_columns(table);
    // Only presence is checked, because added columns go to the end of a table and so end up in a
    // different order from kSchema.
    for (const auto& c : columns)
      EXPECT_NE(std::find(actual.begin(), actual.end(), c), actual.end()) << table << "." << c;
  }
  auto users = conn.query("SELECT account, password, status FROM users ORDER BY id");
  ASSERT_TRUE(users.step());
  EXPECT_EQ(users.text("account"), "alice");
  EXPECT_EQ(users.text("password"), "h1");
  // The added status column gives old rows the value active.
  EXPECT_EQ(users.text("status"), "active");
  auto history = conn.query("SELECT result_name, elapsed_ms, status FROM process_history WHERE account = ?", {"bob"});
  ASSERT_TRUE(history.step());
  EXPECT_EQ(history.text("result_name"), "processed_b.png");
  // The added elapsed_ms has no default value, so old rows read it as null.
  EXPECT_TRUE(history.is_null("elapsed_ms"));
  auto img = conn.query("SELECT prompt, elapsed_ms FROM img2img_history");
  ASSERT_TRUE(img.step());
  EXPECT_EQ(img.text("prompt"), "cat");
  EXPECT_TRUE(img.is_null("elapsed_ms"));
}

TEST_F(DatabaseTest, StartsRacingOnAnOldDatabaseEachSucceed) {
  {
    auto conn = db.get_db();
    conn.exec(
        "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT UNIQUE, password TEXT);"
        "CREATE TABLE process_history (id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT);");
  }
  std::vector<std::thread> starts;
  std::atomic<int> failures{0};
  // Four threads run init_db on one Database at once; racing to add the same columns must not fail
  // any of them.
  for (int i = 0; i < 4; ++i) {
    starts.emplace_back([&] {
      try {
        db.init_db();
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(failures, 0);
  // Migration adds prompt, params, result_files, elapsed_ms, rh_coins and status after the
  // existing id and account, each exactly once despite the four runs. The missing original_name,
  // result_name, tool, scale and created_at are not added.
  EXPECT_EQ(db.get_db().table_columns("process_history"),
            (Columns{"id", "account", "prompt", "params", "result_files", "elapsed_ms", "rh_coins", "status"}));
}

}  // namespace
}  // namespace lumidrel::storage
