// The platform contract tests, then a write through a null pointer. The contract tests make
// and drop real platforms; the crash after them must still end the process as a crash
// (crash_test.py --after-contract expects SIGSEGV after a passed test run).
#include <gtest/gtest.h>

namespace {
int* volatile gNowhere = nullptr;
// Not caught beforehand by the undefined-behaviour sanitizer: the fault itself is the test.
__attribute__((no_sanitize_undefined)) void crash() { *gNowhere = 1; }
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (RUN_ALL_TESTS() != 0) return 1;
  std::fflush(stdout);
  crash();
  return 0;
}
