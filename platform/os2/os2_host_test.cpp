/*
 * Checks the path and semaphore name translations against tables of examples, and the completion
 * post against real POSIX semaphores. The post test sets an environment variable and creates a
 * named semaphore, and removes both at its end.
 */
#include "platform/os2/os2_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tarvino {
namespace {

TEST(Os2Host, Paths) {
  struct Row {
    const char* os2;
    const char* host;
  } rows[] = {
      {"Z:\\srv\\xp\\PUFFER.ZER", "/srv/xp/PUFFER.ZER"},
      {"z:\\", "/"},
      {"Z:", "/"},
      {"PUFFER.ZER", "PUFFER.ZER"},
      {"sub\\PUFFER.ZER", "sub/PUFFER.ZER"},
      {"\\srv\\xp", "/srv/xp"},
      {"C:\\XP", "C:/XP"},  // no such drive on the host: stays relative and is not found
  };
  for (const Row& row : rows) {
    // Names the failing row in the test output, since all rows share one check.
    SCOPED_TRACE(row.os2);
    EXPECT_EQ(hostPath(row.os2), row.host);
  }
  EXPECT_EQ(os2Path("/srv/xp/tarvino"), "Z:\\srv\\xp\\tarvino");
  EXPECT_EQ(os2Path("/"), "Z:\\");
  // An absolute host path must survive the way there and back.
  EXPECT_EQ(hostPath(os2Path("/a/b")), "/a/b");
}

TEST(Os2Host, SemaphoreNames) {
  struct Row {
    const char* os2;
    const char* system;
    const char* host;
  } rows[] = {
      {"\\SEM32\\TARVINO", "", "/SEM32.TARVINO"},
      {"\\sem32\\Tarvino", "", "/SEM32.TARVINO"},
      {"\\SEM32\\TARVINO", "e2e-1", "/e2e-1.SEM32.TARVINO"},
      {"\\SEM32\\A\\B", "", "/SEM32.A.B"},
      {"\\SEM32\\", "", ""},
      {"", "", ""},
      {"\\QUEUES\\TARVINO", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.os2);
    EXPECT_EQ(hostSemaphoreName(row.os2, row.system), row.host);
  }
}

// The post finds an existing semaphore and raises its count by one; without one it creates
// nothing.
TEST(Os2Host, PostsOnlyAnExistingSemaphore) {
  // The process number keeps test runs at the same time on one host from sharing a semaphore.
  std::string system = "unit-" + std::to_string(getpid());
  setenv("TARVINO_OS2_SYSTEM", system.c_str(), 1);
  std::string name = hostSemaphoreName("\\SEM32\\TARVINO", system);

  postCompletionSemaphore();
  // The first post found no semaphore and must not have left one behind.
  EXPECT_EQ(sem_open(name.c_str(), 0), SEM_FAILED);

  // Starts at 0, so the value 1 below can only come from the post.
  sem_t* s = sem_open(name.c_str(), O_CREAT, 0600, 0);
  ASSERT_NE(s, SEM_FAILED);
  postCompletionSemaphore();
  int value = -1;
  sem_getvalue(s, &value);
  EXPECT_EQ(value, 1);
  sem_close(s);
  // A named semaphore outlives the process unless it is unlinked.
  sem_unlink(name.c_str());
  unsetenv("TARVINO_OS2_SYSTEM");
}

}  // namespace
}  // namespace tarvino
