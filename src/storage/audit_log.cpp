/*
 * Records each audit event twice: as one text line appended to the log file and as a row in the
 * audit_log table. audit_log creates the folder, calls rotate_if_needed, then appends the line
 * built by audit_line. It then opens a fresh database connection for the insert. The two writes
 * sit in separate try blocks, so a failure in one is printed to the console and the other still
 * runs.
 */
#include "storage/audit_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "config/config.hpp"
#include "core/console.hpp"
#include "core/files.hpp"
#include "core/numbers.hpp"

namespace lumidrel::storage {

namespace fs = std::filesystem;

namespace {

// Turns each LF into the two characters backslash and n, and each CR into backslash r, so "a\nb"
// (3 characters) becomes 4; every other byte is copied unchanged.
std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string audit_line(std::string_view timestamp, std::string_view action, std::string_view account,
                       std::string_view detail) {
  // The timestamp is the only field not passed through one_line.
  return "[" + std::string(timestamp) + "] " + one_line(action) + " | account=" + one_line(account) + " | " +
         one_line(detail);
}

AuditLog::AuditLog(const fs::path& base_dir, Database db)
    : log_path_(base_dir / std::string(config::AUDIT_LOG_FILE_NAME)),
      rotate_dir_(base_dir / "log"),
      db_(std::move(db)) {}

fs::path AuditLog::rotated_path(int index) const { return rotate_dir_ / ("audit." + std::to_string(index) + ".log"); }

void AuditLog::rotate_if_needed() const {
  std::error_code ec;
  // The error_code overload means a missing file sets ec and skips rotation instead of throwing,
  // as on the very first event.
  auto size = fs::file_size(log_path_, ec);
  if (ec || size < config::AUDIT_LOG_MAX_SIZE) return;
  fs::create_directories(rotate_dir_);
  fs::remove(rotated_path(config::AUDIT_LOG_MAX_FILES));
  // Walks from the highest index down so each copy moves into a slot just emptied; with a maximum
  // of 3: remove 3, move 2 to 3, move 1 to 2, then the current file to 1.
  for (int i = config::AUDIT_LOG_MAX_FILES - 1; i >= 1; --i) {
    if (!fs::exists(rotated_path(i))) continue;
    fs::remove(rotated_path(i + 1));
    fs::rename(rotated_path(i), rotated_path(i + 1));
  }
  fs::rename(log_path_, rotated_path(1));
}

void AuditLog::audit_log(std::string_view action, std::string_view account, std::string_view detail) const {
  try {
    fs::create_directories(log_path_.parent_path());
    rotate_if_needed();
    // audit_line adds no line end, so the newline is appended here.
    core::append_to_file(log_path_, audit_line(core::local_time_text(), action, account, detail) + "\n");
  } catch (const std::exception& e) {
    core::console_line(std::string("[审计] 文件写入失败: ") + e.what());
  }
  try {
    auto conn = db_.get_db();
    // The database row keeps the raw fields, line breaks included; only the file line is escaped.
    conn.run("INSERT INTO audit_log (action, account, detail) VALUES (?, ?, ?)",
             {std::string(action), std::string(account), std::string(detail)});
  } catch (const std::exception& e) {
    core::console_line(std::string("[审计] 数据库写入失败: ") + e.what());
  }
}

}  // namespace lumidrel::storage
