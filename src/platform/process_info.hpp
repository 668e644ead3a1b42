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

// The system temporary folder ($TMPDIR, else /tmp).
std::filesystem::path temp_directory();

}  // namespace lumidrel::platform
