#pragma once
// What the fuzzing programs do when a check of theirs fails: print what was
// found and abort, so libFuzzer reports it and keeps the input.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace lumidrel::fuzzing {

[[noreturn]] inline void finding(const std::string& what) {
  std::fprintf(stderr, "\n==FINDING== %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace lumidrel::fuzzing
