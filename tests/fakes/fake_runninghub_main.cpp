// The fake RunningHub OpenAPI as a program of its own, for tests that run in
// other processes (browser tests): prints "PORT <n>" once it listens, then
// serves until SIGTERM or SIGINT. Scripted through its "/__fake/" routes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fakes/fake_runninghub.hpp"
#include "platform/signals.hpp"

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);

  lumidrel::platform::block_termination_signals();

  lumidrel::fakes::FakeRunningHub fake;
  fake.enable_control_routes();
  if (!fake.start(port)) {
    std::fprintf(stderr, "fake_runninghub: cannot listen\n");
    return 1;
  }
  std::printf("PORT %d\n", fake.port());
  std::fflush(stdout);
  lumidrel::platform::wait_for_termination_signal();
  fake.stop();
  return 0;
}
