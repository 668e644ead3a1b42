#pragma once
// An in-memory registry of jobs keyed by job id. Every reader gets a copy, so
// a record is only ever changed inside the registry, under its lock.
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumidrel::jobs {

// What a caller may say about a job beside its id and owner.
struct JobFields {
  std::optional<std::string> stage;
  std::optional<std::string> tool;
  std::optional<double> scale;
  std::optional<std::string> filename;
  std::optional<bool> cancel_requested;
};

struct JobRecord {
  std::string job_id;
  std::string account;
  JobFields fields;
};
// One flat object: {job_id, account, and each field that is set}.
void to_json(nlohmann::json& j, const JobRecord& job);

struct JobRef {
  const std::string job_id;
  const std::string account;
};

class JobManager {
 public:
  // Uses the given job id when it is not empty, else 32 random hex digits.
  JobRef create(const std::string& account, const JobFields& fields = {}, const std::string& job_id = {});
  // Sets each field that is set in the given ones and returns a copy;
  // std::out_of_range for an unknown id.
  JobRecord update(const std::string& job_id, const JobFields& fields);
  std::optional<JobRecord> get(const std::string& job_id) const;
  // Marks the job for cancelling: cancel_requested true, stage "canceling".
  JobRecord cancel(const std::string& job_id);
  std::optional<JobRecord> remove(const std::string& job_id);
  std::vector<JobRecord> for_account(const std::string& account) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, JobRecord> jobs_;
};

}  // namespace lumidrel::jobs
