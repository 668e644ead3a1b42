#include "jobs/job_manager.hpp"

#include <stdexcept>

#include "core/crypto.hpp"

namespace lumidrel::jobs {

using json = nlohmann::json;

JobRef JobManager::create(const std::string& account, const json& fields) {
  std::string job_id;
  if (fields.is_object()) {
    auto it = fields.find("job_id");
    if (it != fields.end() && it->is_string()) job_id = it->get<std::string>();
  }
  if (job_id.empty()) job_id = core::random_hex(16);

  json record = fields.is_object() ? fields : json::object();
  record["job_id"] = job_id;
  record["account"] = account;
  std::lock_guard lk(mu_);
  jobs_[job_id] = std::move(record);
  return {job_id, account};
}

nlohmann::json JobManager::update(const std::string& job_id, const json& fields) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) throw std::out_of_range("unknown job: " + job_id);
  if (fields.is_object())
    for (const auto& [k, v] : fields.items()) it->second[k] = v;
  return it->second;
}

std::optional<nlohmann::json> JobManager::get(const std::string& job_id) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

nlohmann::json JobManager::cancel(const std::string& job_id) {
  return update(job_id, {{"cancel_requested", true}, {"stage", "canceling"}});
}

std::optional<nlohmann::json> JobManager::remove(const std::string& job_id) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  json out = std::move(it->second);
  jobs_.erase(it);
  return out;
}

std::vector<nlohmann::json> JobManager::for_account(const std::string& account) const {
  std::lock_guard lk(mu_);
  std::vector<json> out;
  for (const auto& [id, rec] : jobs_) {
    auto it = rec.find("account");
    if (it != rec.end() && it->is_string() && it->get<std::string>() == account) out.push_back(rec);
  }
  return out;
}

}  // namespace lumidrel::jobs
