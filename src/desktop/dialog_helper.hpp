#pragma once
// A save dialog shown by a helper process: our own executable started with
// SAVE_DIALOG_ARG and the proposed name as two arguments (no shell, no script
// text), for a process that has no window of its own (the server child) or
// whose own dialog could not be shown. The helper prints the chosen path on
// its standard output, nothing on a cancel, and a line beginning with "#" on
// a failure.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace lumidrel::desktop {

inline constexpr const char* SAVE_DIALOG_ARG = "--save-dialog";

struct HelperDialogAnswer {
  std::optional<std::filesystem::path> path;  // chosen
  std::string failure;                        // not empty: no dialog could be shown, or it failed
};

// The helper's output read by the rules above: trimmed output not beginning
// with "#" is the path; "#" output or a failed exit with output is a failure
// (its first 200 characters); nothing at all is a cancel.
HelperDialogAnswer read_helper_output(const std::string& output, int exit_status);

// Runs the helper and waits at most time_limit (then it is killed and the
// answer is a failure).
HelperDialogAnswer run_save_dialog_helper(const std::filesystem::path& executable, const std::string& proposed_name,
                                          std::chrono::milliseconds time_limit);

}  // namespace lumidrel::desktop
