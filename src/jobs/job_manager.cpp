/*
 * Keeps job records in a map guarded by one mutex. create, update, cancel and remove change the
 * map, and get and for_account hand out copies. Fields are optionals: update overwrites only the
 * ones the caller set, and cancel is such an update with cancel_requested and stage set. to_json
 * writes the id and account, then only the fields that are set.
 */
#include "jobs/job_manager.hpp"

#include <stdexcept>

#include "core/crypto.hpp"
#include "core/json_util.hpp"

namespace lumidrel::jobs {

using json = nlohmann::json;

void to_json(json& j, const JobRecord& job) {
  j = {{"job_id", job.job_id}, {"account", job.account}};
  const JobFields& f = job.fields;
  if (f.stage) j["stage"] = *f.stage;
  if (f.tool) j["tool"] = *f.tool;
  if (f.scale) j["scale"] = core::whole_or_fraction(*f.scale);
  if (f.filename) j["filename"] = *f.filename;
  if (f.cancel_requested) j["cancel_requested"] = *f.cancel_requested;
}

namespace {

// A field left unset in from never clears one in into. For example, {stage "queued", tool "x"}
// merged with {stage "canceling"} keeps tool "x".
void merge(JobFields& into, const JobFields& from) {
  if (from.stage) into.stage = from.stage;
  if (from.tool) into.tool = from.tool;
  if (from.scale) into.scale = from.scale;
  if (from.filename) into.filename = from.filename;
  if (from.cancel_requested) into.cancel_requested = from.cancel_requested;
}

}  // namespace

JobRef JobManager::create(const std::string& account, const JobFields& fields, const std::string& job_id) {
  // The random id is made before the lock is taken.
  std::string id = job_id.empty() ? core::random_hex(16) : job_id;
  std::lock_guard lk(mu_);
  // An existing id is overwritten whole, its account and fields included.
  jobs_[id] = JobRecord{id, account, fields};
  return {id, account};
}

JobRecord JobManager::update(const std::string& job_id, const JobFields& fields) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) throw std::out_of_range("unknown job: " + job_id);
  merge(it->second.fields, fields);
  return it->second;
}

std::optional<JobRecord> JobManager::get(const std::string& job_id) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

JobRecord JobManager::cancel(const std::string& job_id) {
  JobFields f;
  f.cancel_requested = true;
  f.stage = "canceling";
  return update(job_id, f);
}

std::optional<JobRecord> JobManager::remove(const std::string& job_id) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  // The record is moved out before erase, so the caller gets it without a second copy.
  JobRecord out = std::move(it->second);
  jobs_.erase(it);
  return out;
}

std::vector<JobRecord> JobManager::for_account(const std::string& account) const {
  std::lock_guard lk(mu_);
  std::vector<JobRecord> out;
  for (const auto& [id, rec] : jobs_)
    if (rec.account == account) out.push_back(rec);
  return out;
}

}  // namespace lumidrel::jobs
