#pragma once
// An in-memory registry of jobs keyed by job id. Every reader gets a copy, so
// a record is only ever changed inside the registry, under its lock.
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumidrel::jobs {

struct JobRef {
  const std::string job_id;
  const std::string account;
};

class JobManager {
 public:
  using json = nlohmann::json;

  // Uses the job_id among the fields when one is given (non-empty text), else
  // 32 random hex digits; stores {job_id, account, other fields}.
  JobRef create(const std::string& account, const json& fields = json::object());
  // Merges the fields and returns a copy; std::out_of_range for an unknown id.
  json update(const std::string& job_id, const json& fields);
  std::optional<json> get(const std::string& job_id) const;
  // Marks the job for cancelling: cancel_requested true, stage "canceling".
  json cancel(const std::string& job_id);
  std::optional<json> remove(const std::string& job_id);
  std::vector<json> for_account(const std::string& account) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, json> jobs_;
};

}  // namespace lumidrel::jobs
