/*
 * Serialises whole lines to stdout or stderr under one process-wide mutex, so lines from
 * concurrent threads never interleave and each is flushed at once.
 */
#include "core/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace lumidrel::core {

namespace {
std::mutex& console_mutex() {
  static std::mutex mu;
  return mu;
}

void put_line(std::FILE* f, std::string_view line) {
  // The newline is added before locking, so each line is one fwrite call.
  std::string buf(line);
  buf += '\n';
  std::lock_guard lk(console_mutex());
  std::fwrite(buf.data(), 1, buf.size(), f);
  std::fflush(f);
}
}  // namespace

void console_line(std::string_view line) { put_line(stdout, line); }
void console_error(std::string_view line) { put_line(stderr, line); }

}  // namespace lumidrel::core
