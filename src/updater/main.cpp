// The updater program. The client starts it only to apply an update: one
// job file, then it exits with 0 (done, or handed to an elevated copy), 1
// (failed) or 2 (the user declined elevation).
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "updater/run_job.hpp"

namespace {

void usage() {
  std::fprintf(stderr, "Usage: updater --job JOB_FILE\n  Applies one update job prepared by Lumidrel.\n");
}

}  // namespace

// Options may come in any order; an option that needs a value is treated as unknown when it comes
// last, and any unknown option, bad --client-env entry or missing --job prints usage and returns
// the failure code, while --help returns success.
int main(int argc, char** argv) {
  std::optional<std::string> job;
  std::optional<std::string> expected_sha256;
  bool elevated = false;
  std::map<std::string, std::string> client_env;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--job" && i + 1 < argc) {
      job = argv[++i];
    } else if (arg == "--elevated") {
      elevated = true;
    } else if (arg == "--expected-sha256" && i + 1 < argc) {
      expected_sha256 = argv[++i];
    } else if (arg == "--client-env" && i + 1 < argc) {
      // is_client_env_entry guarantees an '=', so the split below always has a name and a value; a
      // repeated name keeps its last value.
      std::string entry = argv[++i];
      if (!lumidrel::updater::is_client_env_entry(entry)) {
        usage();
        return lumidrel::updater::EXIT_FAILED;
      }
      auto eq = entry.find('=');
      client_env[entry.substr(0, eq)] = entry.substr(eq + 1);
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return lumidrel::updater::EXIT_OK;
    } else {
      usage();
      return lumidrel::updater::EXIT_FAILED;
    }
  }
  if (!job) {
    usage();
    return lumidrel::updater::EXIT_FAILED;
  }
  // Validation errors and every other exception are both reported on stderr and end with the
  // failure code, so the client learns the outcome from the exit status.
  try {
    return lumidrel::updater::run_job(*job, elevated, expected_sha256,
                                      lumidrel::updater::real_dependencies(elevated, client_env));
  } catch (const lumidrel::updater::JobValidationError& e) {
    std::fprintf(stderr, "Invalid update job: %s\n", e.what());
    return lumidrel::updater::EXIT_FAILED;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Update failed: %s\n", e.what());
    return lumidrel::updater::EXIT_FAILED;
  }
}
