// The DOS launcher's half of the completion handshake on the host, for the end-to-end cases of
// the OS/2 build: the same host semaphore that the OS/2 program posts (TARVINO_OS2_SYSTEM
// selects the emulated system).
//
//   os2_sem_waiter wait MS   create or open \SEM32\TARVINO, reset it, print READY, wait at
//                            most MS milliseconds: POSTED (exit 0) or TIMEOUT (exit 1); then
//                            remove it, as OS/2 does when its last user closes it
//   os2_sem_waiter create    create it (reset) and leave it, nobody waiting
//   os2_sem_waiter count     print its post count, or ABSENT
//   os2_sem_waiter remove    remove it
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os2/os2_host.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* system = std::getenv("TARVINO_OS2_SYSTEM");
  std::string name = tarvino::hostSemaphoreName("\\SEM32\\TARVINO", system ? system : "");
  std::string command = argv[1];
  if (command == "remove") return sem_unlink(name.c_str()) == 0 ? 0 : 1;
  if (command == "count") {
    sem_t* s = sem_open(name.c_str(), 0);
    int value = 0;
    if (s == SEM_FAILED || sem_getvalue(s, &value) != 0) {
      std::puts("ABSENT");
      return 0;
    }
    std::printf("%d\n", value);
    return 0;
  }
  sem_t* s = sem_open(name.c_str(), O_CREAT, 0600, 0);
  if (s == SEM_FAILED) {
    std::perror("sem_open");
    return 2;
  }
  while (sem_trywait(s) == 0) {
  }
  if (command == "create") return 0;
  if (command != "wait" || argc < 3) return 2;
  long ms = std::atol(argv[2]);
  std::puts("READY");
  std::fflush(stdout);
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += (ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int result;
  while ((result = sem_timedwait(s, &deadline)) != 0 && errno == EINTR) {
  }
  std::puts(result == 0 ? "POSTED" : "TIMEOUT");
  sem_unlink(name.c_str());
  return result == 0 ? 0 : 1;
}
