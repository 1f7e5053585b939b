// A test program for the DOS programs' fault path: it installs the run-time error report as
// the real program does and then causes the processor exception its argument names (DIV a
// division by zero, GP a protection fault, UD an invalid instruction), or overflows its stack
// (STACK: a recursion with frames of 4 KB). Not shipped.
#include <cstdio>
#include <string>

#include "base/fatal.h"
#include "base/settings.h"
#include "platform/system.h"

// Never ends by itself: each call keeps a frame of 4 KB on the stack.
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) unsigned deep(unsigned n) {
  volatile char frame[4000];
  frame[n % sizeof frame] = static_cast<char>(n);
  return deep(n + 1) + frame[0];
}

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
  } else if (what == "STACK") {
    std::printf("%u\n", static_cast<unsigned>(deep(1)));
  }
  sys->exitProcess(3);
}
