#include "storage/process_history.hpp"

#include <cstdint>

namespace lumidrel::storage {

void ProcessHistory::add(const ProcessHistoryRow& row) const {
  db_.get_db().run(
      "INSERT INTO process_history (account, original_name, result_name, tool, scale) VALUES (?, ?, ?, ?, ?)",
      {row.account, row.original_name, row.result_name, row.tool, std::int64_t{row.scale}});
}

}  // namespace lumidrel::storage
