// A test program for the DOS programs' fault path: it installs the run-time error report as
// the real program does and then causes the processor exception its argument names (DIV a
// division by zero, GP a protection fault, UD an invalid instruction). Not shipped.
#include <string>

#include "base/fatal.h"
#include "base/settings.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  std::unique_ptr<tarvino::Platform> sys = tarvino::makeSystemPlatform(argc, argv);
  tarvino::Context ctx(*sys);
  ctx.settings.logDir = "C:\\";
  sys->setExitHandler([&ctx] { tarvino::reportRunTimeError(ctx); });
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "DIV") {
    volatile int zero = 0;
    volatile int quotient = 100 / zero;
    (void)quotient;
  } else if (what == "GP") {
    __asm__ volatile("movw $0x1234, %%ax\n\tmovw %%ax, %%ds" ::: "ax");
  } else if (what == "UD") {
    __asm__ volatile("ud2");
  }
  sys->exitProcess(3);
}
