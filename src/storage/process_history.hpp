#pragma once
// The processing history: one row of `process_history` per finished run of a
// tool, which the page lists per account. Every statement on it lives here.
#include <string>

#include "storage/database.hpp"

namespace lumidrel::storage {

struct ProcessHistoryRow {
  std::string account;
  std::string original_name;  // stored name of the source
  std::string result_name;    // stored name of the result
  std::string tool;           // tool key
  int scale = 0;
};

class ProcessHistory {
 public:
  explicit ProcessHistory(Database db) : db_(std::move(db)) {}

  // Appends the row; throws sqlite::Error when it cannot be written.
  void add(const ProcessHistoryRow& row) const;

 private:
  Database db_;
};

}  // namespace lumidrel::storage
