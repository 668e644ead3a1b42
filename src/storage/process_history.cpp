/*
 * Appends and reads `process_history` rows, taking a connection from `db_` on each call. Plain
 * tool runs and generations are both appended to the same table. A row is deleted only when its
 * id, account and tool all match. Listing turns each row into a JSON object keyed by column name.
 */
#include "storage/process_history.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <variant>

namespace lumidrel::storage {

void ProcessHistory::add(const ProcessHistoryRow& row) const {
  db_.get_db().run(
      "INSERT INTO process_history (account, original_name, result_name, tool, scale) VALUES (?, ?, ?, ?, ?)",
      {row.account, row.original_name, row.result_name, row.tool, std::int64_t{row.scale}});
}

std::int64_t ProcessHistory::add_generation(const GenerationHistoryRow& row) const {
  auto conn = db_.get_db();
  conn.run(
      "INSERT INTO process_history (account, original_name, result_name, tool, scale, prompt, params, result_files, "
      "elapsed_ms, rh_coins, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {row.common.account, row.common.original_name, row.common.result_name, row.common.tool,
       std::int64_t{row.common.scale}, row.prompt, row.params, row.result_files, row.elapsed_ms, row.rh_coins,
       row.status});
  // The id must be read through `conn`, the connection that ran the INSERT, because SQLite keeps
  // the last inserted rowid per connection.
  return sqlite3_last_insert_rowid(conn.handle());
}

bool ProcessHistory::remove_for_account(const std::string& account, std::int64_t id, const std::string& tool) const {
  auto conn = db_.get_db();
  // Zero changed rows means the id did not exist or belonged to another account or tool, so the
  // answer is false.
  return conn.run("DELETE FROM process_history WHERE id = ? AND account = ? AND tool = ?", {id, account, tool}) > 0;
}

nlohmann::json ProcessHistory::list_for_account(const std::string& account, std::int64_t limit) const {
  auto conn = db_.get_db();
  // SQLite reads a negative LIMIT as no limit.
  auto st = conn.query("SELECT * FROM process_history WHERE account = ? ORDER BY created_at DESC, id DESC LIMIT ?",
                       {account, limit < 0 ? std::int64_t{-1} : limit});
  nlohmann::json rows = nlohmann::json::array();
  while (st.step()) {
    nlohmann::json row = nlohmann::json::object();
    for (int i = 0; i < st.column_count(); ++i)
      row[st.column_name(i)] = std::visit([](const auto& v) { return nlohmann::json(v); }, st.value(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace lumidrel::storage
