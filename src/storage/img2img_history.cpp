/*
 * Keeps one img2img_history row per account and request. record upserts the row keyed by (account,
 * request_id), and list reads the newest rows into JSON, filling defaults for empty columns.
 * remove_all and remove delete rows and return how many went. Each call opens its own connection
 * through Database.
 */
#include "storage/img2img_history.hpp"

namespace lumidrel::storage {

namespace {

// Maps nullopt to SQL NULL, which COALESCE in record reads as "keep the stored number".
sqlite::Value number_or_null(const std::optional<std::int64_t>& n) {
  if (!n) return nullptr;
  return *n;
}

// A NULL text column becomes JSON null rather than an empty string.
nlohmann::json text_column(const sqlite::Statement& st, std::string_view column) {
  auto v = st.optional_text(column);
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

// Example: a first write with status "running" and count 2, then a second with status "", count
// nullopt and error_message "x", leaves status "running" and count 2 and sets error_message to
// "x". An empty job_id is bound as NULL, so a new row stores NULL and list reports it as null.
void Img2ImgHistory::record(const std::string& account, const Img2ImgHistoryUpdate& u) const {
  // A new row takes the values as they are (absent text as empty text, an
  // absent number as NULL); on a repeat of the request, only values that are
  // neither empty nor NULL replace what is stored.
  db_.get_db().run(
      "INSERT INTO img2img_history (account, request_id, prompt, model, model_config_id, resolution, ratio, count, "
      "preserve_ratio, status, error_message, elapsed_ms, job_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(account, request_id) DO UPDATE SET "
      "prompt = COALESCE(NULLIF(excluded.prompt, ''), prompt), "
      "model = COALESCE(NULLIF(excluded.model, ''), model), "
      "model_config_id = COALESCE(NULLIF(excluded.model_config_id, ''), model_config_id), "
      "resolution = COALESCE(NULLIF(excluded.resolution, ''), resolution), "
      "ratio = COALESCE(NULLIF(excluded.ratio, ''), ratio), "
      "count = COALESCE(excluded.count, count), "
      "preserve_ratio = COALESCE(excluded.preserve_ratio, preserve_ratio), "
      "status = COALESCE(NULLIF(excluded.status, ''), status), "
      "error_message = COALESCE(NULLIF(excluded.error_message, ''), error_message), "
      "elapsed_ms = COALESCE(excluded.elapsed_ms, elapsed_ms), "
      "job_id = COALESCE(NULLIF(excluded.job_id, ''), job_id), "
      "updated_at = CURRENT_TIMESTAMP",
      {account, u.request_id, u.prompt, u.model, u.model_config_id, u.resolution, u.ratio, number_or_null(u.count),
       number_or_null(u.preserve_ratio), u.status, u.error_message, number_or_null(u.elapsed_ms),
       u.job_id.empty() ? sqlite::Value(nullptr) : sqlite::Value(u.job_id)});
}

// Ordered by id, which an update does not change, so a row that is written again keeps its place
// in the list.
nlohmann::json Img2ImgHistory::list(const std::string& account, std::int64_t limit) const {
  auto conn = db_.get_db();
  auto st = conn.query(
      "SELECT id, request_id, prompt, model, model_config_id, resolution, ratio, count, preserve_ratio, status, "
      "error_message, elapsed_ms, job_id, created_at FROM img2img_history WHERE account = ? ORDER BY id DESC LIMIT ?",
      {account, limit});
  nlohmann::json rows = nlohmann::json::array();
  while (st.step()) {
    nlohmann::json row = {
        {"id", st.int64("id")},
        {"request_id", st.text("request_id")},
        {"count", st.is_null("count") ? 1 : st.int64("count")},
        {"preserve_ratio", st.is_null("preserve_ratio") ? 0 : st.int64("preserve_ratio")},
        {"elapsed_ms", st.is_null("elapsed_ms") ? nlohmann::json(nullptr) : nlohmann::json(st.int64("elapsed_ms"))},
    };
    // The text columns go through text_column so that NULL becomes null; created_at is returned as
    // the stored text.
    for (const char* column : {"prompt", "model", "model_config_id", "resolution", "ratio", "status", "error_message",
                               "job_id", "created_at"})
      row[column] = text_column(st, column);
    rows.push_back(std::move(row));
  }
  return rows;
}

int Img2ImgHistory::remove_all(const std::string& account) const {
  // Returns the row count reported by run, 0 when the account has no rows.
  return db_.get_db().run("DELETE FROM img2img_history WHERE account = ?", {account});
}

int Img2ImgHistory::remove(const std::string& account, const std::string& request_id) const {
  return db_.get_db().run("DELETE FROM img2img_history WHERE account = ? AND request_id = ?", {account, request_id});
}

}  // namespace lumidrel::storage
