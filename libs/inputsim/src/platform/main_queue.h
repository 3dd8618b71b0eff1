// The main queue: work handed over from any thread to run later, one item at a time, on the
// thread that drains it. The service drains it on its runtime (a waker tells the runtime
// that work is waiting); a caller about to end the process drains it itself so that queued
// work is not lost.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace inputsim::platform {

class MainQueue {
 public:
  using Work = std::function<void()>;

  // Queues the work and returns at once; then calls the waker, if one is set. Any thread.
  void dispatch_async(Work work);
  // Runs queued work, including work queued while it runs, until the queue is empty.
  // Returns the number of items run. Drains do not overlap: a second caller waits.
  size_t drain();
  size_t pending() const;
  // Called after each dispatch, on the dispatching thread; empty to unset. Once set_waker
  // returns, the waker it replaced is not running and will not run again.
  // REQUIRES: the waker does not call into the queue.
  void set_waker(std::function<void()> waker);

 private:
  mutable std::mutex mutex_;  // guards queue_
  std::deque<Work> queue_;
  std::mutex waker_mutex_;  // guards waker_, held while it runs
  std::function<void()> waker_;
  std::mutex drain_mutex_;  // one drain at a time, so items run one after the other
};

// The process-wide main queue.
MainQueue& main_queue();

}  // namespace inputsim::platform
