#pragma once
// The processing history: one row of `process_history` per finished run of a
// tool, which the page lists per account. Every statement on it lives here.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "storage/database.hpp"

namespace lumidrel::storage {

struct ProcessHistoryRow {
  std::string account;
  std::string original_name;  // the page's name of the source, or its stored name
  std::string result_name;    // stored name of the result
  std::string tool;           // tool key
  int scale = 0;
};

// A generation's row: the common columns and what only generations have.
struct GenerationHistoryRow {
  ProcessHistoryRow common;
  std::string prompt;
  std::string params;        // JSON text
  std::string result_files;  // JSON list of stored names
  std::int64_t elapsed_ms = 0;
  std::int64_t rh_coins = 0;
  std::string status;  // "done", or "failed" / "canceled" for runs kept from an unfinished generation
};

class ProcessHistory {
 public:
  explicit ProcessHistory(Database db) : db_(std::move(db)) {}

  // Appends the row; throws sqlite::Error when it cannot be written.
  void add(const ProcessHistoryRow& row) const;
  // Appends a generation's row and answers its id.
  std::int64_t add_generation(const GenerationHistoryRow& row) const;
  // Deletes the account's row of that id and tool; false when there is none.
  bool remove_for_account(const std::string& account, std::int64_t id, const std::string& tool) const;

  // The account's rows, newest first (by creation time, then by id), at most
  // `limit` of them (a negative limit: all). Each row is an object of all its
  // columns, NULL as null.
  nlohmann::json list_for_account(const std::string& account, std::int64_t limit) const;

 private:
  Database db_;
};

}  // namespace lumidrel::storage
