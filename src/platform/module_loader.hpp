#pragma once
// Loading a part of the program that lives in its own shared object, so the
// process that does not need it never maps its libraries.
#include <filesystem>
#include <string>

namespace lumidrel::platform {

// Loads the module (kept loaded for the life of the process) and returns the
// named entry point; throws std::runtime_error with the loader's reason.
void* load_module_entry(const std::filesystem::path& module, const char* symbol);

}  // namespace lumidrel::platform
