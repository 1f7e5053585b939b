// The one stop of a run: what a run has started and must undo when it ends early. Each stage
// registers the undo of what it starts (threads, a work file, bytes appended to a file) as it
// starts it and drops it once that has ended normally; the two early ends (fatalExit and
// runTimeError) undo what is still registered, newest first, before they report and end the
// process. So no lower layer needs to know what the run has under way.
//
// Only the run's own thread registers, drops and unwinds. An undo must not end the process.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tarvino {

class RunStop {
 public:
  // A registered undo; dropped (without running) when the step goes.
  class Step {
   public:
    Step() = default;
    Step(Step&& other) noexcept { *this = std::move(other); }
    Step& operator=(Step&& other) noexcept {
      if (this != &other) {
        drop();
        stop_ = std::exchange(other.stop_, nullptr);
        id_ = other.id_;
      }
      return *this;
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step() { drop(); }
    // What it undoes has ended normally: the undo will not run.
    void drop() {
      if (stop_) stop_->remove(id_);
      stop_ = nullptr;
    }
    // Runs the undo now (the normal end of what it undoes is the same thing) and drops it.
    void runNow() {
      if (!stop_) return;
      std::function<void()> undo = stop_->take(id_);
      stop_ = nullptr;
      if (undo) undo();
    }

   private:
    friend class RunStop;
    Step(RunStop* stop, uint64_t id) : stop_(stop), id_(id) {}
    RunStop* stop_ = nullptr;
    uint64_t id_ = 0;
  };

  // Registers `undo`, to run at an early end unless the step is dropped first.
  [[nodiscard]] Step add(std::function<void()> undo) {
    entries_.push_back({++lastId_, std::move(undo)});
    return Step(this, lastId_);
  }
  // Runs every registered undo, newest first, each once.
  void unwind() {
    while (!entries_.empty()) {
      std::function<void()> undo = std::move(entries_.back().undo);
      entries_.pop_back();
      if (undo) undo();
    }
  }
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> undo;
  };
  std::function<void()> take(uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->id == id) {
        std::function<void()> undo = std::move(it->undo);
        entries_.erase(it);
        return undo;
      }
    return {};
  }
  void remove(uint64_t id) { take(id); }
  std::vector<Entry> entries_;
  uint64_t lastId_ = 0;
};

}  // namespace tarvino
