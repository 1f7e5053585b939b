// The durability scenario on the real platform: durability_scenario DIR (ending in "/").
// After the n-th call it touches DIR + "@n" with access(2), which a trace of the run shows, so
// that the trace can be cut into the calls.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/system.h"
#include "tests/support/durability_scenario.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "durability_scenario DIR/\n");
    return 2;
  }
  std::string dir = argv[1];
  char* none[] = {argv[0], nullptr};
  std::unique_ptr<tarvino::Platform> sys = tarvino::makeSystemPlatform(1, none);
  int error = tarvino::runDurabilityScenario(*sys, dir, [&](int call) {
    access((dir + "@" + std::to_string(call)).c_str(), F_OK);
  });
  if (error) std::fprintf(stderr, "call failed with %d\n", error);
  return error ? 1 : 0;
}
