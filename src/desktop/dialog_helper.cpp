/*
 * Runs the save-dialog helper as a child process. A reader thread collects its merged output while
 * the calling thread waits for exit within the time limit. The text is then classified by
 * read_helper_output.
 */
#include "desktop/dialog_helper.hpp"

#include <thread>

#include "core/text.hpp"
#include "platform/child_process.hpp"

namespace lumidrel::desktop {

HelperDialogAnswer read_helper_output(const std::string& output, int exit_status) {
  const std::string text(core::trim(output));
  // A path requires exactly one line, no "#" at the start and exit status 0. Two lines, or text
  // after a failed exit, count as a failure.
  if (!text.empty() && text.front() != '#' && exit_status == 0 && text.find('\n') == std::string::npos)
    return {std::filesystem::path(text), {}};
  if (!text.empty() || exit_status != 0) {
    // When there is no output, the message carries the exit status number instead.
    std::string why = text.empty() ? "对话框进程异常结束（状态 " + std::to_string(exit_status) + "）" : text;
    if (!why.empty() && why.front() == '#') why = std::string(core::trim(why.substr(1)));
    return {std::nullopt, "保存对话框失败：" + core::utf8_truncate(why, 200)};
  }
  return {};
}

HelperDialogAnswer run_save_dialog_helper(const std::filesystem::path& executable, const std::string& proposed_name,
                                          std::chrono::milliseconds time_limit) {
  std::unique_ptr<platform::ChildProcess> child;
  try {
    child = platform::ChildProcess::spawn({.executable = executable,
                                           .args = {SAVE_DIALOG_ARG, proposed_name},
                                           .extra_env = {},
                                           .output = platform::ChildOutput::merged,
                                           .own_process_group = true,
                                           .kill_on_destroy = true,
                                           .end_with_parent = true});
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("无法启动保存对话框：") + e.what()};
  }
  std::string output;
  std::thread reader([&] {
    platform::LineReader lines(child->output_fd());
    while (auto line = lines.next_line()) {
      // Lines past 64 KiB are still read and then discarded, so the helper never blocks writing to
      // a full pipe.
      if (output.size() < 64 * 1024) output += *line + "\n";
    }
  });
  auto status = child->wait_exit(time_limit);
  // On timeout the child is killed and reaped first, which ends its output and lets the reader
  // thread finish before join.
  if (!status) child->kill_and_reap();
  reader.join();
  if (!status) return {std::nullopt, "保存对话框超时"};
  return read_helper_output(output, *status);
}

}  // namespace lumidrel::desktop
