#include "platform/spread_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace tarvino {
namespace {

TEST(SpreadThread, RunsEveryBodyOnceAndJoins) {
  std::vector<std::atomic<int>> runs(8);
  std::vector<SpreadThread> threads;
  for (size_t i = 0; i < runs.size(); ++i) threads.emplace_back([&runs, i] { ++runs[i]; });
  for (SpreadThread& t : threads) {
    EXPECT_TRUE(t.joinable());
    t.join();
    EXPECT_FALSE(t.joinable());
  }
  for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
}

#ifdef __linux__
// Begun on another processor, a thread must not stay bound there: once it runs it may use
// every processor the process may (a thread left on one would share it with the others).
TEST(SpreadThread, MayRunWhereverTheProcessMayOnceStarted) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  cpu_set_t seen;
  CPU_ZERO(&seen);
  int startedOn = -1;
  SpreadThread thread([&] {
    startedOn = sched_getcpu();
    sched_getaffinity(0, sizeof seen, &seen);
  });
  thread.join();
  EXPECT_TRUE(CPU_EQUAL(&seen, &allowed));
  ASSERT_GE(startedOn, 0);
  EXPECT_TRUE(CPU_ISSET(startedOn, &allowed));
}
#endif

}  // namespace
}  // namespace tarvino
