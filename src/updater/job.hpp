#pragma once
// The updater's job file: the one document the client hands it. Nothing in
// it is trusted beyond what load_job validates.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "update_engine/transaction.hpp"

namespace lumidrel::updater {

namespace fs = std::filesystem;

class JobValidationError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct UpdateJob {
  std::string update_id;
  std::string version;
  std::string mode;  // "replace" or "alternate"
  fs::path temp_dir;
  fs::path installed_exe;
  fs::path candidate;
  int parent_pid = 0;
  std::string expected_sha256;  // lower case
  std::optional<fs::path> alternate_dir;
  update_engine::Seconds parent_timeout{30.0};
  update_engine::Seconds health_timeout{30.0};
};

// The client executable's file name: the only name an update may replace.
inline constexpr std::string_view CLIENT_EXE_NAME = "lumidrel";
// The per-user folder the client's run folders live in.
inline constexpr std::string_view UPDATER_ROOT_NAME = "LumidrelUpdater";
inline constexpr std::size_t MAX_JOB_FILE_BYTES = 65536;

// Validates the job at job_path (absolute). `owner_uid` is the user whose
// private updater folder must hold the job. Throws JobValidationError.
UpdateJob load_job(const fs::path& job_path, unsigned owner_uid);
// The same checks on the job's text, the file's own path given (fuzzing and
// tests); folder ownership is checked only when owner_uid is set.
UpdateJob parse_job(std::string_view text, const fs::path& job_path, std::optional<unsigned> owner_uid);

}  // namespace lumidrel::updater
