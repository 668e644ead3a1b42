#pragma once
// A small RAII layer over SQLite. Every use opens its own connection and closes
// it at the end of its scope; values only ever reach SQL as bound parameters.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace lumidrel::storage::sqlite {

class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// A prepared statement. Column values of the current row are read by name.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds the parameters in order, starting at the first "?".
  void bind_all(std::initializer_list<Value> params);
  void bind(int index, const Value& value);
  // Advances to the next row; false when there is none (the statement is done).
  bool step();

  int column_count() const;
  std::string column_name(int index) const;
  bool is_null(std::string_view column) const;
  std::string text(std::string_view column) const;
  std::int64_t int64(std::string_view column) const;
  std::optional<std::string> optional_text(std::string_view column) const;
  // The value of a column by position, in the type SQLite holds it in (a
  // blob reads as text).
  Value value(int index) const;

 private:
  int index_of(std::string_view column) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  explicit Connection(const std::filesystem::path& path);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs fixed SQL text (one or more statements, no values from outside).
  void exec(std::string_view sql);
  // Runs one statement with bound parameters; returns the rows changed.
  int run(std::string_view sql, std::initializer_list<Value> params = {});
  // Prepares a query with bound parameters; step() through its rows.
  Statement query(std::string_view sql, std::initializer_list<Value> params = {});

  void set_busy_timeout(int milliseconds);
  // Switches to write-ahead journaling; returns the journal mode now in force.
  std::string enable_wal();
  bool table_exists(std::string_view table);
  std::vector<std::string> table_columns(std::string_view table);

  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE on construction: the write lock is taken up front, so a check
// followed by a change cannot interleave with another connection's. Rolled back
// unless commit() was called.
class Transaction {
 public:
  explicit Transaction(Connection& conn);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace lumidrel::storage::sqlite
