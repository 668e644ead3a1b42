// Patch application: Debian's xdelta3 decodes a patch against the installed
// executable into the candidate, as a child process with an argument vector
// and a time limit.
#include <mutex>

#include "core/json_util.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"
#include "update_engine/transaction.hpp"

namespace lumidrel::update_engine {

void apply_xdelta(const fs::path& xdelta_exe, const fs::path& installed_exe, const fs::path& patch,
                  const fs::path& candidate, Seconds timeout) {
  std::error_code ec;
  if (candidate.has_parent_path()) fs::create_directories(candidate.parent_path(), ec);
  fs::remove(candidate, ec);
  platform::ChildOptions options;
  options.executable = xdelta_exe;
  options.args = {"-d", "-s", installed_exe.string(), patch.string(), candidate.string()};
  options.output = platform::ChildOutput::merged;
  options.kill_on_destroy = true;
  std::unique_ptr<platform::ChildProcess> child;
  try {
    child = platform::ChildProcess::spawn(options);
  } catch (const std::exception& e) {
    fs::remove(candidate, ec);
    throw PatchFailed(std::string("xdelta could not start: ") + e.what());
  }
  std::mutex mu;
  std::string output;
  std::optional<int> status;
  {
    platform::LineReaderThread reader(child->output_fd(), [&](std::string line) {
      std::lock_guard lk(mu);
      if (output.size() < 4096) output += line + "\n";
    });
    status = child->wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    if (!status) {
      child->kill_and_reap();
      reader.stop();
      fs::remove(candidate, ec);
      throw PatchFailed("xdelta timed out after " + core::whole_or_fraction(timeout.count()).dump() + " seconds");
    }
    reader.wait_finished(std::chrono::seconds(2));
    reader.stop();
  }
  if (*status != 0) {
    fs::remove(candidate, ec);
    std::string diagnostics(core::trim(output));
    if (diagnostics.empty()) diagnostics = "no diagnostics";
    throw PatchFailed("xdelta failed with exit code " + std::to_string(*status) + ": " + diagnostics);
  }
  if (!fs::exists(candidate, ec)) throw PatchFailed("xdelta succeeded but candidate output is missing");
}

}  // namespace lumidrel::update_engine
