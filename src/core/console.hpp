#pragma once
// Console output: one whole line at a time, flushed at once, so a parent that
// reads our output through a pipe sees each line as soon as it is printed.
#include <string_view>

namespace lumidrel::core {

void console_line(std::string_view line);
void console_error(std::string_view line);

}  // namespace lumidrel::core
