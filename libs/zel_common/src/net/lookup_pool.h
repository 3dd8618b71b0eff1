// The threads that blocking name lookups run on, side by side: a lookup starts at once on an
// idle thread or a new one, so a lookup that hangs never delays another, up to a cap that
// only a flood of hanging lookups reaches. A thread idle for a while ends. Written here
// because Asio's thread_pool has a fixed number of threads, and no library of ours grows one.
//
// Thread-safe: post and the counts may be called from any thread. Threads start with every
// signal blocked, so no signal of the process is delivered to a lookup.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace zel_common::tunnel {

// Lookups running at once in the process at most; more wait for the next free thread.
inline constexpr size_t kMaxLookupThreads = 64;
// How long a lookup thread without work stays before it ends.
inline constexpr std::chrono::milliseconds kLookupIdleEnd = std::chrono::seconds(10);

// The name of every pool thread, as ps and /proc show it.
inline constexpr const char* kLookupThreadName = "lookup";

class LookupPool {
 public:
  // Starts a detached thread that runs `body`; throws std::system_error when none can be
  // started. The default starts a std::thread; tests pass one that fails.
  using StartThread = std::function<void(std::function<void()> body)>;

  LookupPool(size_t max_threads, std::chrono::milliseconds idle_end, StartThread start = {});
  // Ends the idle threads and waits for every thread to end.
  // REQUIRES: every job posted returns.
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // Runs job on an idle thread, or on a new one while fewer than max_threads run; else on
  // the first thread to come free. Exceptions a job throws end that job only. Throws
  // std::system_error when no thread runs and none can be started.
  void post(std::function<void()> job);

  // Threads alive now (busy or idle), and those of them waiting for a job.
  size_t threads() const;
  size_t idle_threads() const;
  // Waits (at most `limit`) until at most n threads are alive; false when more still are.
  bool wait_threads_at_most(size_t n, std::chrono::milliseconds limit) const;

  // The process's pool: kMaxLookupThreads, kLookupIdleEnd. Never destroyed, since a lookup
  // may still run when the process ends.
  static LookupPool& shared();

 private:
  void start_thread();  // REQUIRES: mutex_ held
  void run();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_end_;
  const StartThread start_;
  mutable std::mutex mutex_;
  std::condition_variable work_;             // a job was queued, or the pool ends
  mutable std::condition_variable ended_;    // a thread ended
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  size_t threads_ = 0;                       // guarded by mutex_
  size_t idle_ = 0;                          // guarded by mutex_: threads waiting for a job
  bool stopping_ = false;                    // guarded by mutex_
};

}  // namespace zel_common::tunnel
