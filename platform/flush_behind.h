// A flush of a file on a thread of its own while the program goes on writing it, for the
// builds with threads.
#pragma once

#include <atomic>

#include "platform/spread_thread.h"

namespace tarvino {

class FlushBehind {
 public:
  FlushBehind() = default;
  FlushBehind(const FlushBehind&) = delete;
  FlushBehind& operator=(const FlushBehind&) = delete;
  ~FlushBehind() { finish(); }

  // Starts `flush` (it returns a run-time error number, 0 when it worked) unless the last one
  // still runs; the one before that is waited for.
  template <class Flush>
  void start(Flush flush) {
    if (running_.load()) return;
    if (thread_.joinable()) thread_.join();
    running_.store(true);
    thread_ = SpreadThread([this, flush] {
      const int error = flush();
      if (error != 0 && error_ == 0) error_ = error;
      running_.store(false);
    });
  }

  // Waits for the flush started last and gives its failure once (a later flush of the same
  // file may no longer see it); 0 when none failed.
  int finish() {
    if (thread_.joinable()) thread_.join();
    const int error = error_;
    error_ = 0;
    return error;
  }

 private:
  SpreadThread thread_;
  std::atomic<bool> running_{false};
  int error_ = 0;  // written by the flush thread, read after joining it
};

}  // namespace tarvino
