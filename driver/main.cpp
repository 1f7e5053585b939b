/*
 * Hands the platform to runProgram, which ends the process itself.
 */
#include "driver/startup.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  std::unique_ptr<tarvino::Platform> sys = tarvino::makeSystemPlatform(argc, argv);
  tarvino::runProgram(*sys);
}
