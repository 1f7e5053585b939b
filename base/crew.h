// The threads of one stage of a run, which hand work to each other under one signal, with one
// stop for all of them: stop() tells them to leave (stopping(), asked while they wait or
// between pieces of work) and waits until every one has ended. On a build without threads a
// task runs to its end as it is started.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "platform/platform.h"

namespace tarvino {

class Crew {
 public:
  explicit Crew(Platform& sys) : sys_(sys), signal_(sys.makeSignal()) {}
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() { stop(); }

  // Starts `task` on a thread of its own.
  void start(std::function<void()> task) { tasks_.push_back(sys_.startTask(std::move(task))); }
  // What the crew's threads and the stage's own thread share is changed and asked for while
  // this is held.
  Signal& signal() { return *signal_; }
  // The threads are to leave (set under the signal; may be asked without it).
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
  // Has every thread leave and waits for their end; safe to call again.
  void stop() {
    if (tasks_.empty()) return;
    signal_->notify([this] { stopping_.store(true, std::memory_order_relaxed); }, true);
    tasks_.clear();
  }

 private:
  Platform& sys_;
  std::unique_ptr<Signal> signal_;
  std::vector<std::unique_ptr<BackgroundTask>> tasks_;
  std::atomic<bool> stopping_{false};
};

}  // namespace tarvino
