#pragma once
// The image workspace's local history: one row of `img2img_history` per
// account and generation request, written by the page as a generation moves
// on and listed newest first. It lives only on this computer and works
// offline. Every statement on the table is here.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "storage/database.hpp"

namespace lumidrel::storage {

inline constexpr std::int64_t IMG2IMG_HISTORY_LIMIT = 50;

// One write of a request's row. Empty text and nullopt mean "nothing new":
// a later write of the same request keeps what an earlier one stored there.
struct Img2ImgHistoryUpdate {
  std::string request_id{};
  std::string prompt{};           // at most 4000 characters
  std::string model{};            // 200
  std::string model_config_id{};  // 200
  std::string resolution{};       // 40
  std::string ratio{};            // 40
  std::optional<std::int64_t> count{};
  std::optional<std::int64_t> preserve_ratio{};  // 0 or 1
  std::string status{};                          // 40
  std::string error_message{};                   // 500
  std::optional<std::int64_t> elapsed_ms{};
  // The service's job, written as soon as it is known, so a generation whose
  // following failed can still be found and its results fetched.
  std::string job_id{};  // 64
};

class Img2ImgHistory {
 public:
  explicit Img2ImgHistory(Database db) : db_(std::move(db)) {}

  // Inserts the account's row for the request, or, when it has one, writes
  // only the values that are not empty and renews updated_at. Concurrent
  // writes of one request meet at the table's unique key, not in a race
  // between a look-up and an insert. Throws sqlite::Error.
  void record(const std::string& account, const Img2ImgHistoryUpdate& update) const;

  // The account's newest rows (by id), at most `limit`: objects with id,
  // request_id, prompt, model, model_config_id, resolution, ratio, count (1
  // when empty), preserve_ratio (0 when empty), status, error_message,
  // elapsed_ms (null when empty), job_id (null when unknown) and created_at.
  nlohmann::json list(const std::string& account, std::int64_t limit = IMG2IMG_HISTORY_LIMIT) const;

  // Rows removed: all of the account's, or the one of a request.
  int remove_all(const std::string& account) const;
  int remove(const std::string& account, const std::string& request_id) const;

 private:
  Database db_;
};

}  // namespace lumidrel::storage
