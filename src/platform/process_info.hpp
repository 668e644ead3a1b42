#pragma once
// Facts about the running process that differ per operating system.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumidrel::platform {

// Absolute path of the running executable, with links resolved.
std::filesystem::path executable_path();

// Reads one environment variable; nullopt when it is not set at all (an empty
// value is returned as an empty string, which several settings treat specially).
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_environment();

// Our own process id, our parent's, and the executable a process runs (empty
// when it cannot be read).
int current_pid();
int parent_pid();
std::filesystem::path process_executable(int pid);

// Asks the system to send us SIGTERM when the process that started us ends, so
// a child never outlives a launcher that died without cleaning up.
void end_with_parent();

// The system temporary folder ($TMPDIR, else /tmp).
std::filesystem::path temp_directory();

}  // namespace lumidrel::platform
