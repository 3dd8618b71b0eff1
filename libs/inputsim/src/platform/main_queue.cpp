#include "libs/inputsim/src/platform/main_queue.h"

#include <utility>

namespace inputsim::platform {

void MainQueue::dispatch_async(Work work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  std::lock_guard lock(waker_mutex_);
  if (waker_) waker_();
}

size_t MainQueue::drain() {
  std::lock_guard drain_lock(drain_mutex_);
  size_t ran = 0;
  for (;;) {
    Work work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run without the lock: the work may queue more.
    work();
    ++ran;
  }
}

size_t MainQueue::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void MainQueue::set_waker(std::function<void()> waker) {
  std::lock_guard lock(waker_mutex_);
  waker_ = std::move(waker);
}

MainQueue& main_queue() {
  static MainQueue* queue = new MainQueue();  // never destroyed: work may be queued at exit
  return *queue;
}

}  // namespace inputsim::platform
