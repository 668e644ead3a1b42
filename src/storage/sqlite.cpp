/*
 * Wraps the SQLite C API in move-only owners. A Connection opens or creates the file with extended
 * result codes. A Statement prepares SQL on it, binds Values by position and reads the current row
 * by column name or position. A Transaction brackets work between BEGIN IMMEDIATE and COMMIT and
 * rolls back on scope exit. Every failing call throws Error carrying SQLite's code and message. A
 * Statement keeps the raw connection pointer, so it must not outlive the Connection that prepared
 * it.
 */
#include "storage/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace lumidrel::storage::sqlite {

namespace {
// With a connection, the message is that connection's latest error text; without one, only the
// generic text for the code is available.
[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
  std::string msg(what);
  msg += ": ";
  msg += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw Error(rc, msg);
}
}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_finalize accepts a null pointer, so this is harmless whatever prepare left in stmt_.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    fail(db, rc, "prepare");
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The source's pointer is nulled so its destructor finalizes nothing; this is what lets query()
// return a Statement by value.
Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

void Statement::bind(int index, const Value& value) {
  int rc = std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        // The branch is chosen at compile time for each variant alternative. The final else
        // therefore handles only std::string, which SQLITE_TRANSIENT makes SQLite copy before the
        // call returns.
        if constexpr (std::is_same_v<T, std::nullptr_t>)
          return sqlite3_bind_null(stmt_, index);
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return sqlite3_bind_int64(stmt_, index, v);
        else if constexpr (std::is_same_v<T, double>)
          return sqlite3_bind_double(stmt_, index, v);
        else
          return sqlite3_bind_text(stmt_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      },
      value);
  if (rc != SQLITE_OK) fail(db_, rc, "bind");
}

void Statement::bind_all(std::initializer_list<Value> params) {
  // SQLite numbers parameters from 1, so the first Value binds to the first "?".
  int i = 1;
  for (const auto& p : params) bind(i++, p);
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other result, such as SQLITE_BUSY once the busy timeout expires or a constraint violation,
  // throws.
  fail(db_, rc, "step");
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* n = sqlite3_column_name(stmt_, index);
  return n ? n : "";
}

// A linear search runs on every named read, and the first column with that name wins. A missing
// name throws SQLITE_RANGE rather than silently reading some other column.
int Statement::index_of(std::string_view column) const {
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i)
    if (const char* name = sqlite3_column_name(stmt_, i); name && column == name) return i;
  throw Error(SQLITE_RANGE, "no column named " + std::string(column));
}

bool Statement::is_null(std::string_view column) const {
  return sqlite3_column_type(stmt_, index_of(column)) == SQLITE_NULL;
}

std::string Statement::text(std::string_view column) const {
  int i = index_of(column);
  // The text is fetched before its byte count, the order in which SQLite's count matches the
  // converted text. Taking the length from column_bytes keeps embedded zero bytes, and NULL reads
  // as "".
  auto p = sqlite3_column_text(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

// A NULL column reads as 0 here; use is_null to tell the two apart.
std::int64_t Statement::int64(std::string_view column) const { return sqlite3_column_int64(stmt_, index_of(column)); }

std::optional<std::string> Statement::optional_text(std::string_view column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

Value Statement::value(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_NULL:
      return nullptr;
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, index);
    // SQLITE_TEXT and SQLITE_BLOB both land here and come back as std::string.
    default: {
      auto p = sqlite3_column_text(stmt_, index);
      int n = sqlite3_column_bytes(stmt_, index);
      return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
    }
  }
}

Connection::Connection(const std::filesystem::path& path) {
  // With SQLITE_OPEN_CREATE a missing file is created; a path that cannot be opened for writing
  // fails here.
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = std::string("open ") + path.string() + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    // sqlite3_open_v2 can hand back a handle even when it fails. It is closed here, and db_ is
    // reset so the destructor closes nothing.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error(rc, msg);
  }
  // Error::code() then carries the finer codes, for example SQLITE_CONSTRAINT_UNIQUE instead of
  // plain SQLITE_CONSTRAINT.
  sqlite3_extended_result_codes(db_, 1);
}

Connection::~Connection() { sqlite3_close_v2(db_); }

Connection::Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

void Connection::exec(std::string_view sql) {
  // The copy supplies the terminating NUL that sqlite3_exec needs and a string_view does not
  // guarantee.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // SQLite allocates err, so the text is copied before sqlite3_free releases it.
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw Error(rc, "exec: " + msg);
  }
}

int Connection::run(std::string_view sql, std::initializer_list<Value> params) {
  Statement st(db_, sql);
  st.bind_all(params);
  // Steps to the end and discards any rows. sqlite3_changes then reports the rows changed by the
  // most recent INSERT, UPDATE or DELETE on this connection.
  while (st.step()) {
  }
  return sqlite3_changes(db_);
}

Statement Connection::query(std::string_view sql, std::initializer_list<Value> params) {
  Statement st(db_, sql);
  st.bind_all(params);
  return st;
}

void Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) fail(db_, rc, "busy_timeout");
}

std::string Connection::enable_wal() {
  auto st = query("PRAGMA journal_mode=WAL");
  return st.step() ? st.text("journal_mode") : std::string();
}

bool Connection::table_exists(std::string_view table) {
  auto st = query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {std::string(table)});
  return st.step();
}

std::vector<std::string> Connection::table_columns(std::string_view table) {
  std::vector<std::string> out;
  auto st = query("SELECT name FROM pragma_table_info(?)", {std::string(table)});
  while (st.step()) out.push_back(st.text("name"));
  return out;
}

// BEGIN IMMEDIATE takes the write lock at once. While another connection writes, this waits up to
// the busy timeout, then throws.
Transaction::Transaction(Connection& conn) : conn_(conn) { conn_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (done_) return;
  try {
    // This runs on every exit without commit(), including exceptions thrown through the owning
    // scope.
    conn_.exec("ROLLBACK");
  } catch (...) {
    // The transaction may already have been ended by the error that got us here.
  }
}

void Transaction::commit() {
  // done_ is set only after COMMIT succeeds. A failing COMMIT leaves it false, so the destructor
  // still attempts the rollback.
  conn_.exec("COMMIT");
  done_ = true;
}

}  // namespace lumidrel::storage::sqlite
