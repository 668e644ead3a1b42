#pragma once
// The body of a fake's standalone program, for tests that run in other
// processes (browser tests): listens (on --port N, else a free port), prints
// "PORT <n>" once it does, then serves until SIGTERM or SIGINT. The fake is
// scripted through its "/__fake/" control routes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/signals.hpp"

namespace lumidrel::fakes {

// setup(fake) runs once the fake listens, before its port is announced.
template <typename Fake, typename Setup>
int run_fake_program(int argc, char** argv, const char* name, Setup setup) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);

  platform::block_termination_signals();

  Fake fake;
  fake.enable_control_routes();
  if (!fake.start(port)) {
    std::fprintf(stderr, "%s: cannot listen\n", name);
    return 1;
  }
  setup(fake);
  std::printf("PORT %d\n", fake.port());
  std::fflush(stdout);
  platform::wait_for_termination_signal();
  fake.stop();
  return 0;
}

template <typename Fake>
int run_fake_program(int argc, char** argv, const char* name) {
  return run_fake_program<Fake>(argc, argv, name, [](Fake&) {});
}

}  // namespace lumidrel::fakes
