// The fake image relays as a program of their own: prints "PORT <relay>",
// "FILES_PORT <https>" and "WEBSOCKET_PORT <ws>", then serves until SIGTERM or
// SIGINT. Scripted through "/__fake/push"; "/__fake/requests" lists what it got.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fakes/fake_relay.hpp"
#include "platform/signals.hpp"

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
  lumidrel::platform::block_termination_signals();
  lumidrel::fakes::FakeRelay relay;
  relay.enable_control_routes();
  if (!relay.start(port)) {
    std::fprintf(stderr, "fake_relay: cannot listen\n");
    return 1;
  }
  std::printf("PORT %d\nFILES_PORT %d\nWEBSOCKET_PORT %d\nCA_FILE %s\n", relay.port(), relay.tls_port(),
              relay.websocket_port(), relay.ca_file().c_str());
  std::fflush(stdout);
  lumidrel::platform::wait_for_termination_signal();
  relay.stop();
  return 0;
}
