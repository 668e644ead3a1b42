// The fake administration server as a program of its own (see
// fake_program.hpp), with the fake edge gateway that its grants point at.
// Before "PORT <n>", in the same write, it prints the gateway's address and
// its test certificate authority:
//   EDGE_URL https://127.0.0.1:<port>
//   EDGE_CA_FILE <path of the PEM file>
//   EDGE_SPKI <base64 SHA-256 of the server key, for Chromium's
//             --ignore-certificate-errors-spki-list>
// The gateway is scripted through "/__fake/edge/..." on the administration
// server's own port.
#include <cstdio>
#include <cstring>
#include <string>

#include "fakes/fake_admin_server.hpp"
#include "fakes/fake_edge_gateway.hpp"
#include "platform/signals.hpp"

int main(int argc, char** argv) {
  using namespace lumidrel;
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);

  platform::block_termination_signals();

  fakes::FakeEdgeGateway edge;
  fakes::FakeAdminServer fake;
  fake.enable_control_routes();
  fake.attach_edge_gateway(&edge);
  if (!edge.start() || !fake.start(port)) {
    std::fprintf(stderr, "fake_admin_server: cannot listen\n");
    return 1;
  }
  std::string banner = "EDGE_URL " + edge.url() + "\nEDGE_CA_FILE " + edge.ca_file() + "\nEDGE_SPKI " +
                       edge.certificates().spki_sha256_base64() + "\nPORT " + std::to_string(fake.port()) + "\n";
  std::fputs(banner.c_str(), stdout);
  std::fflush(stdout);
  platform::wait_for_termination_signal();
  fake.stop();
  edge.stop();
  return 0;
}
