#pragma once
// Runs Debian's /usr/bin/python3 as an independent peer for cross-checks
// (python3-cryptography's Fernet, hashlib). Arguments travel as an argument
// vector, never through a shell.
#include <string>
#include <vector>

namespace lumidrel::testing {

inline constexpr const char* SYSTEM_PYTHON = "/usr/bin/python3";

struct PythonResult {
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// python3 -c script args...
PythonResult run_python(const std::string& script, const std::vector<std::string>& args = {});
// Same, but fails the calling test (and returns "") unless it exits with 0;
// returns standard output with the final line end removed.
std::string python_output(const std::string& script, const std::vector<std::string>& args = {});

}  // namespace lumidrel::testing
