#pragma once
// Starting a program the user keeps working in (an image editor): it must
// outlive us and never become our zombie, so it is started in a session of
// its own by a short-lived intermediate process that we reap at once.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace lumidrel::platform {

// Starts executable with args (without the program name) and our environment
// plus extra_env; stdin and stdout/stderr go to /dev/null. Returns once the
// program has been exec'd. Throws std::system_error with the reason when it
// could not be started (missing, not executable, ...).
void start_detached(const std::filesystem::path& executable, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extra_env = {});

// The first executable regular file named name in the folders of path_list
// (":"-separated, as PATH); empty when there is none.
std::filesystem::path find_on_path(const std::string& name, const std::string& path_list);

}  // namespace lumidrel::platform
