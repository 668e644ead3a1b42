// The updater's job file: any bytes go through the same checks the updater
// runs before it touches anything. Nothing may crash, and an accepted job
// must keep every promise the checks make.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client_update/version.hpp"
#include "fuzz/finding.hpp"
#include "updater/job.hpp"

namespace up = lumidrel::updater;
namespace fs = std::filesystem;
using lumidrel::fuzzing::finding;

namespace {

// Decides by comparing path text only, without touching the file system. An empty relative path
// (the two paths cannot be related) or one whose first step is ".." counts as outside; an equal
// path gives "." and counts as inside.
bool inside(const fs::path& child, const fs::path& parent) {
  auto rel = child.lexically_relative(parent);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The job's location is fixed, so its parent folder is the one value every accepted temp_dir
  // must equal.
  const fs::path job_path = "/nonexistent-fuzz/LumidrelUpdater/run/job.json";
  try {
    auto job = up::parse_job(text, job_path, std::nullopt);
    if (job.temp_dir != job_path.parent_path()) finding("accepted a temp_dir that is not the job's folder");
    // The candidate must sit below the job's folder and must not be the job file itself, which
    // also lies inside it.
    if (!inside(job.candidate, job.temp_dir) || job.candidate == job_path) finding("accepted a candidate outside");
    if (job.installed_exe.filename() != up::CLIENT_EXE_NAME) finding("accepted another executable name");
    if (job.expected_sha256.size() != 64) finding("accepted a job without a digest");
    if (!lumidrel::client_update::is_valid_version(job.version)) finding("accepted an invalid version");
    if (job.mode != "replace" && job.mode != "alternate") finding("accepted another mode");
    // alternate_dir must be present exactly when the mode is "alternate", and absent for
    // "replace".
    if ((job.mode == "alternate") != job.alternate_dir.has_value()) finding("alternate_dir and mode disagree");
    if (job.parent_pid < 0) finding("accepted a negative pid");
    // Both timeouts must count from 1 to 600 in their duration's own unit; zero, negative or
    // larger values must have been refused.
    if (!(job.parent_timeout.count() > 0 && job.parent_timeout.count() <= 600) ||
        !(job.health_timeout.count() > 0 && job.health_timeout.count() <= 600))
      finding("accepted a timeout out of range");
  } catch (const up::JobValidationError&) {
  }
  return 0;
}
