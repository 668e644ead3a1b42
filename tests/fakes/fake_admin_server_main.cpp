// The fake administration server as a program of its own (see fake_program.hpp).
#include "fakes/fake_admin_server.hpp"
#include "fakes/fake_program.hpp"

int main(int argc, char** argv) {
  return lumidrel::fakes::run_fake_program<lumidrel::fakes::FakeAdminServer>(argc, argv, "fake_admin_server");
}
