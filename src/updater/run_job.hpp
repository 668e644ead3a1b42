#pragma once
// One update job from start to end: validate, wait for the client to end,
// make sure the target folder is writable (or hand over to an elevated copy
// through pkexec), run the replacement transaction or the alternate install,
// and report through the status file, the log and the exit code.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update_engine/transaction.hpp"
#include "updater/job.hpp"

namespace lumidrel::updater {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_CANCELLED = 2;

// pkexec's own exit codes: the user dismissed the prompt or failed to
// authenticate (126), or was not authorised or pkexec could not run (127).
inline constexpr int PKEXEC_DISMISSED = 126;
inline constexpr int PKEXEC_NOT_AUTHORISED = 127;

struct Dependencies {
  // Throws when the process has not ended in time.
  std::function<void(int pid, update_engine::Seconds timeout)> wait_for_parent;
  std::function<bool(const fs::path& folder)> is_writable;
  // Runs the elevated copy and waits for it: pkexec's exit code (126
  // declined, 127 refused), else the elevated copy's. -1 when it could not
  // start at all.
  std::function<int(const fs::path& job_path, const std::string& expected_sha256)> elevate;
  // Starts a program (no shell) and returns its pid.
  std::function<int(const fs::path& executable, const std::vector<std::string>& args)> launch;
  std::function<void(int pid)> terminate_process;
  std::function<void(update_engine::UpdateTransaction&, update_engine::ProcessCallbacks)> run_replacement;
};

// The desktop session variables the client needs to open its window. pkexec
// starts the elevated copy with an almost empty environment, so the copy
// that asks for elevation passes these on its command line
// ("--client-env NAME=VALUE"); they only ever reach the client, which runs
// with the user's own rights.
inline constexpr std::string_view CLIENT_ENV_NAMES[] = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "LANG", "LC_ALL"};
// NAME=VALUE of an allowed name and a value without control characters.
bool is_client_env_entry(std::string_view entry);

// The real operations. An updater running elevated starts the client with
// the invoking user's rights, in that user's home and with `client_env`.
Dependencies real_dependencies(bool elevated, const std::map<std::string, std::string>& client_env = {});

// The exit code. `elevated_sha256` is the digest the non-elevated copy put on
// the elevated copy's command line; the elevated copy installs nothing else.
// Throws JobValidationError before anything is written.
int run_job(const fs::path& job_path, bool elevated, const std::optional<std::string>& elevated_sha256,
            const Dependencies& dependencies);

// Values of token=, password=, secret=, signature= and key= (any case, also
// ending a longer word) replaced by "[redacted]"; cut to 1,000 characters.
std::string safe_message(std::string_view text);

}  // namespace lumidrel::updater
