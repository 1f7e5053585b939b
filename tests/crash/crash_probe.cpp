// A program that writes through a null pointer on purpose, to show how a crash ends the
// process on this build:
//   crash_probe alive   the platform lives: the fault is a run-time error for its exit
//                       handler, which prints "exit handler: <code>"; exit code 0
//   crash_probe gone    a platform was made and has gone again: the system ends the process
//   crash_probe none    no platform ever: the same
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/system.h"

namespace {

int* volatile gNowhere = nullptr;

// Not caught beforehand by the undefined-behaviour sanitizer: the fault itself is the test.
__attribute__((no_sanitize_undefined)) void crash() { *gNowhere = 1; }

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "alive") == 0) {
    std::unique_ptr<tarvino::Platform> sys = tarvino::makeSystemPlatform(argc, argv);
    tarvino::Platform* seen = sys.get();
    sys->setExitHandler([seen] {
      std::printf("exit handler: %d\n", seen->pendingError() ? seen->pendingError()->code : 0);
    });
    crash();
  } else if (std::strcmp(mode, "gone") == 0) {
    { std::unique_ptr<tarvino::Platform> sys = tarvino::makeSystemPlatform(argc, argv); }
    crash();
  } else if (std::strcmp(mode, "none") == 0) {
    crash();
  } else {
    std::fprintf(stderr, "crash_probe alive|gone|none\n");
    return 2;
  }
  std::printf("no crash\n");
  return 0;
}
