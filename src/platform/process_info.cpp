/*
 * Linux forms of per-process facts: executable paths come from the /proc exe links, environment
 * values from getenv, and the parent-death signal from prctl.
 */
#include "platform/process_info.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace lumidrel::platform {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, falls back to a name in the current folder, which need not
  // exist.
  if (ec) return std::filesystem::current_path() / "lumidrel";
  return p;
}

EnvLookup process_environment() {
  // Each call reads the environment at that moment and returns a copy of the value.
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

int current_pid() { return static_cast<int>(::getpid()); }
int parent_pid() { return static_cast<int>(::getppid()); }

std::filesystem::path process_executable(int pid) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::filesystem::path() : p;
}

void end_with_parent() {
  pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may already have gone between our start and the call above.
  if (::getppid() != parent) ::raise(SIGTERM);
}

std::filesystem::path temp_directory() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  // Falls back to /tmp when temp_directory_path reports an error, for example when TMPDIR names no
  // existing folder.
  if (ec) return "/tmp";
  return p;
}

}  // namespace lumidrel::platform
