// Background tasks and signals on standard threads, for the builds that have them (Linux,
// Win32 and the fake platform of the tests).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "platform/spread_thread.h"

namespace tarvino {

class ThreadTask : public BackgroundTask {
 public:
  explicit ThreadTask(std::function<void()> task) : thread_(std::move(task)) {}
  // Joining here keeps the task from outliving its object; a SpreadThread destroyed while joinable
  // would end the process.
  ~ThreadTask() override { wait(); }
  void wait() override {
    // The check allows repeated waits, such as an explicit one followed by the destructor's.
    if (thread_.joinable()) thread_.join();
  }

 private:
  SpreadThread thread_;
};

class ThreadSignal : public Signal {
 public:
  // The change is made under the lock, so a waiter cannot miss it between testing its condition
  // and going to sleep. The callbacks must not call this signal again, as the mutex is not
  // recursive.
  void notify(const std::function<void()>& change, bool all) override {
    {
      std::lock_guard<std::mutex> held(lock_);
      change();
    }
    if (all) {
      changed_.notify_all();
    } else {
      changed_.notify_one();
    }
  }
  void hold(const std::function<void()>& look) override {
    std::lock_guard<std::mutex> held(lock_);
    look();
  }
  void wait(const std::function<bool()>& ready) override {
    std::unique_lock<std::mutex> hold(lock_);
    // Tests ready under the lock before sleeping and after each wake-up, so an earlier change or a
    // spurious wake-up does no harm.
    changed_.wait(hold, ready);
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
};

inline std::unique_ptr<BackgroundTask> startThreadTask(std::function<void()> task) {
  return std::make_unique<ThreadTask>(std::move(task));
}

}  // namespace tarvino
