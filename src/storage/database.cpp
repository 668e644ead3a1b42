/*
 * Opens SQLite connections and brings the schema up to date. get_db makes a connection with a busy
 * timeout, and every other use goes through it. init_db switches to WAL mode, then adds
 * users.status to a users table that already existed. Then, in a second transaction, it runs the
 * full CREATE IF NOT EXISTS schema and adds any columns missing from img2img_history and
 * process_history. A failure to set the timeout or WAL is only printed to the console; errors in
 * the schema steps propagate to the caller.
 */
#include "storage/database.hpp"

#include <algorithm>
#include <array>

#include "core/console.hpp"

namespace lumidrel::storage {

namespace {

// Every statement is IF NOT EXISTS, so running it on an existing database leaves existing tables
// as they are; a fresh database gets every column here, and older tables get the missing ones from
// the ALTER steps below.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account TEXT UNIQUE,
  password TEXT,
  status TEXT DEFAULT 'active',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS card_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_account TEXT,
  session_id TEXT UNIQUE,
  activated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  action TEXT,
  account TEXT,
  detail TEXT,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS process_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account TEXT,
  original_name TEXT,
  result_name TEXT,
  tool TEXT,
  scale INTEGER,
  prompt TEXT,
  params TEXT,
  result_files TEXT,
  elapsed_ms INTEGER,
  rh_coins INTEGER,
  status TEXT,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS img2img_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account TEXT NOT NULL,
  request_id TEXT NOT NULL,
  prompt TEXT,
  model TEXT,
  model_config_id TEXT,
  resolution TEXT,
  ratio TEXT,
  count INTEGER DEFAULT 1,
  preserve_ratio INTEGER DEFAULT 0,
  status TEXT,
  error_message TEXT,
  elapsed_ms INTEGER,
  job_id TEXT,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  UNIQUE(account, request_id)
);
CREATE INDEX IF NOT EXISTS idx_img2img_history_account ON img2img_history(account, id DESC);
CREATE TABLE IF NOT EXISTS pending_cloud_tasks (
  task_id TEXT PRIMARY KEY,
  account TEXT NOT NULL,
  tool TEXT,
  original_name TEXT,
  scale INTEGER,
  outcome TEXT,
  result_name TEXT,
  message TEXT,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)sql";

// Pairs a column name with the statement that adds it to process_history.
struct AddedColumn {
  std::string_view name;
  // Fixed SQL: table and column names cannot be bound parameters.
  std::string_view alter;
};

// These columns are also in kSchema, so on a freshly created table none of the ALTER statements
// runs.
constexpr std::array<AddedColumn, 6> kProcessHistoryColumns = {{
    {"prompt", "ALTER TABLE process_history ADD COLUMN prompt TEXT"},
    {"params", "ALTER TABLE process_history ADD COLUMN params TEXT"},
    {"result_files", "ALTER TABLE process_history ADD COLUMN result_files TEXT"},
    {"elapsed_ms", "ALTER TABLE process_history ADD COLUMN elapsed_ms INTEGER"},
    {"rh_coins", "ALTER TABLE process_history ADD COLUMN rh_coins INTEGER"},
    {"status", "ALTER TABLE process_history ADD COLUMN status TEXT"},
}};

// Exact, case-sensitive match against the names table_columns returns.
bool has(const std::vector<std::string>& columns, std::string_view name) {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

}  // namespace

sqlite::Connection Database::get_db() const {
  sqlite::Connection conn(path_);
  try {
    // A connection that meets a lock held by another connection waits up to DB_BUSY_TIMEOUT_MS
    // (5000 ms) before the statement fails.
    conn.set_busy_timeout(DB_BUSY_TIMEOUT_MS);
  } catch (const std::exception& e) {
    core::console_line(std::string("[DB] 设置 busy_timeout 失败: ") + e.what());
  }
  return conn;
}

void Database::init_db() const {
  auto conn = get_db();
  try {
    conn.enable_wal();
  } catch (const std::exception& e) {
    core::console_line(std::string("[DB] 启用 WAL 模式失败: ") + e.what());
  }

  // Both processes migrate at start; the immediate transaction makes each
  // "is the column there? add it" step happen once.
  {
    sqlite::Transaction tx(conn);
    // Runs before kSchema because CREATE TABLE IF NOT EXISTS would not touch an existing users
    // table; on a fresh database users does not exist yet, so this is skipped and kSchema creates
    // the column.
    if (conn.table_exists("users") && !has(conn.table_columns("users"), "status"))
      conn.exec("ALTER TABLE users ADD COLUMN status TEXT DEFAULT 'active'");
    tx.commit();
  }

  sqlite::Transaction tx(conn);
  conn.exec(kSchema);
  // Read after kSchema, so the table is sure to exist; a table created just now already has both
  // columns.
  const auto img2img_columns = conn.table_columns("img2img_history");
  if (!has(img2img_columns, "elapsed_ms")) conn.exec("ALTER TABLE img2img_history ADD COLUMN elapsed_ms INTEGER");
  if (!has(img2img_columns, "job_id")) conn.exec("ALTER TABLE img2img_history ADD COLUMN job_id TEXT");
  auto process_columns = conn.table_columns("process_history");
  // The column list is read once; each missing column in kProcessHistoryColumns gets its ALTER
  // statement.
  for (const auto& c : kProcessHistoryColumns)
    if (!has(process_columns, c.name)) conn.exec(c.alter);
  tx.commit();
}

}  // namespace lumidrel::storage
