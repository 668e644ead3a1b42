// The fake RunningHub OpenAPI as a program of its own (see fake_program.hpp).
#include "fakes/fake_program.hpp"
#include "fakes/fake_runninghub.hpp"

int main(int argc, char** argv) {
  return lumidrel::fakes::run_fake_program<lumidrel::fakes::FakeRunningHub>(argc, argv, "fake_runninghub");
}
