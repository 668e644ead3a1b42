#include "platform/process_info.hpp"

#include <cstdlib>
#include <system_error>

namespace lumidrel::platform {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path() / "lumidrel";
  return p;
}

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::filesystem::path temp_directory() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  if (ec) return "/tmp";
  return p;
}

}  // namespace lumidrel::platform
