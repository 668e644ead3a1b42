#pragma once
// The local database "data.db": accounts that signed in on this machine, the
// processing and image-workspace histories and the audit table. Both processes
// and many threads use it at once, each use on a connection of its own.
#include <filesystem>

#include "storage/sqlite.hpp"

namespace lumidrel::storage {

inline constexpr int DB_BUSY_TIMEOUT_MS = 5000;

class Database {
 public:
  Database() = default;
  explicit Database(std::filesystem::path db_path) : path_(std::move(db_path)) {}

  const std::filesystem::path& path() const { return path_; }

  // A new connection with the busy timeout set; closed when it goes out of scope.
  sqlite::Connection get_db() const;
  // Switches to WAL, then creates the schema and adds the columns that older
  // databases lack. Run at every start; never drops anything.
  void init_db() const;

 private:
  std::filesystem::path path_;
};

}  // namespace lumidrel::storage
