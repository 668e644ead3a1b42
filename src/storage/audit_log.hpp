#pragma once
// The audit trail: one line per event in "audit.log" (rotated at 5 MiB into
// log/audit.1.log .. audit.10.log, newest first) and one row in the audit_log
// table. Neither failure stops the other or the operation that logged.
#include <filesystem>
#include <string>
#include <string_view>

#include "storage/database.hpp"

namespace lumidrel::storage {

class AuditLog {
 public:
  AuditLog() = default;
  // base_dir holds "audit.log" and the "log" folder of rotated copies.
  AuditLog(const std::filesystem::path& base_dir, Database db);

  const std::filesystem::path& path() const { return log_path_; }
  std::filesystem::path rotated_path(int index) const;

  void audit_log(std::string_view action, std::string_view account, std::string_view detail = "") const;
  // Rotates when "audit.log" has reached AUDIT_LOG_MAX_SIZE bytes.
  void rotate_if_needed() const;

 private:
  std::filesystem::path log_path_;
  std::filesystem::path rotate_dir_;
  Database db_;
};

// "[{local time}] {action} | account={account} | {detail}" without the line end;
// line breaks inside the fields are written as \n and \r so one event stays one line.
std::string audit_line(std::string_view timestamp, std::string_view action, std::string_view account,
                       std::string_view detail);

}  // namespace lumidrel::storage
