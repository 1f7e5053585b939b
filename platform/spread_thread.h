// A thread of its own that starts on another processor than the thread that starts it, for
// the builds with threads. Linux puts a new thread on the processor of the one that creates
// it, where it waits until that one sleeps or the balancing moves it, milliseconds later,
// while other processors idle; the buffer run starts its threads and then works itself. So on
// Linux the new thread begins on one of the process's other processors and may then run on
// any of them; elsewhere it is a plain std::thread.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#endif

namespace tarvino {

#ifdef __linux__

class SpreadThread {
 public:
  SpreadThread() = default;
  explicit SpreadThread(std::function<void()> body) {
    auto start = std::make_unique<Start>();
    start->body = std::move(body);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (sched_getaffinity(0, sizeof start->allowed, &start->allowed) == 0) {
      cpu_set_t others = start->allowed;
      const int here = sched_getcpu();
      if (here >= 0 && here < CPU_SETSIZE) CPU_CLR(here, &others);
      if (CPU_COUNT(&others) > 0 && CPU_COUNT(&others) < CPU_COUNT(&start->allowed))
        start->spread = pthread_attr_setaffinity_np(&attr, sizeof others, &others) == 0;
    }
    int failed = pthread_create(&handle_, &attr, &run, start.get());
    pthread_attr_destroy(&attr);
    // The processors may have changed meanwhile: then it starts where Linux puts it.
    if (failed && start->spread) {
      start->spread = false;
      failed = pthread_create(&handle_, nullptr, &run, start.get());
    }
    if (failed) throw std::system_error(failed, std::generic_category(), "pthread_create");
    start.release();
    joinable_ = true;
  }
  SpreadThread(SpreadThread&& other) noexcept
      : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}
  SpreadThread& operator=(SpreadThread&& other) noexcept {
    if (joinable_) std::terminate();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
    return *this;
  }
  SpreadThread(const SpreadThread&) = delete;
  SpreadThread& operator=(const SpreadThread&) = delete;
  // As with std::thread, a thread must be joined before its object goes.
  ~SpreadThread() {
    if (joinable_) std::terminate();
  }
  bool joinable() const { return joinable_; }
  void join() {
    pthread_join(handle_, nullptr);
    joinable_ = false;
  }

 private:
  struct Start {
    std::function<void()> body;
    cpu_set_t allowed;
    bool spread = false;
  };
  static void* run(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    // Begun elsewhere; from now on wherever the process may run.
    if (start->spread) pthread_setaffinity_np(pthread_self(), sizeof start->allowed, &start->allowed);
    // As on a std::thread, an exception that leaves the thread ends the process.
    try {
      start->body();
    } catch (...) {
      std::terminate();
    }
    return nullptr;
  }
  pthread_t handle_{};
  bool joinable_ = false;
};

#else

class SpreadThread {
 public:
  SpreadThread() = default;
  explicit SpreadThread(std::function<void()> body) : thread_(std::move(body)) {}
  bool joinable() const { return thread_.joinable(); }
  void join() { thread_.join(); }

 private:
  std::thread thread_;
};

#endif

}  // namespace tarvino
