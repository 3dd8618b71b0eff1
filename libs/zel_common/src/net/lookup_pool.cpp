#include "libs/zel_common/src/net/lookup_pool.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>
#include <utility>

namespace zel_common::tunnel {

namespace {

void start_std_thread(std::function<void()> body) {
  std::thread(std::move(body)).detach();
}

}  // namespace

LookupPool::LookupPool(size_t max_threads, std::chrono::milliseconds idle_end, StartThread start)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      idle_end_(idle_end),
      start_(start ? std::move(start) : StartThread(start_std_thread)) {}

LookupPool::~LookupPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_.notify_all();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

void LookupPool::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  // Every queued job needs a thread of its own: an idle thread already woken for an earlier
  // job is not free for this one.
  if (queue_.size() > idle_ && threads_ < max_threads_) {
    try {
      start_thread();
    } catch (const std::system_error&) {
      // The threads that run take the job when one is free; with none, nobody would.
      if (threads_ == 0) {
        queue_.pop_back();
        throw;
      }
    }
  }
  work_.notify_one();
}

void LookupPool::start_thread() {
  // The new thread inherits the mask in force while it is made.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    start_([this] { run(); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ++threads_;
}

void LookupPool::run() {
  pthread_setname_np(pthread_self(), kLookupThreadName);  // a name to tell them by in ps and /proc
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool has_work = work_.wait_for(lock, idle_end_, [&] {
      return !queue_.empty() || stopping_;
    }) && !queue_.empty();
    --idle_;
    if (!has_work) break;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job's own failure; the thread goes on serving.
    }
    job = nullptr;  // what the job holds goes before the next wait
    lock.lock();
  }
  --threads_;
  // Last use of the pool by this thread: the destructor may run once the lock is released.
  ended_.notify_all();
}

size_t LookupPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

size_t LookupPool::idle_threads() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

bool LookupPool::wait_threads_at_most(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, limit, [&] { return threads_ <= n; });
}

LookupPool& LookupPool::shared() {
  static auto* pool = new LookupPool(kMaxLookupThreads, kLookupIdleEnd);
  return *pool;
}

}  // namespace zel_common::tunnel
