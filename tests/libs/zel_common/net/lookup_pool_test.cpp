#include "libs/zel_common/src/net/lookup_pool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libs/zel_common/src/net/tcp_tunnel.h"
#include "libs/zel_common/src/time_limit.h"
#include "tests/libs/zel_common/net/net_peers.h"

namespace zel_common::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::GatedResolver;
using testing::run_co;

// Jobs that hold their thread until released, counting how many have begun.
class HeldJobs {
 public:
  std::function<void()> job() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      ++finished_;
      changed_.notify_all();
    };
  }
  bool wait_started(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return started_ >= n; });
  }
  bool wait_finished(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return finished_ >= n; });
  }
  size_t started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t started_ = 0;
  size_t finished_ = 0;
  bool released_ = false;
};

// Holds every thread of a pool of `threads` with a job of its own at once: every job posted
// earlier has then ended.
void drain(LookupPool& pool, size_t threads = 1) {
  struct Meeting {
    std::mutex mutex;
    std::condition_variable changed;
    size_t arrived = 0;
  };
  auto meeting = std::make_shared<Meeting>();  // the last job may leave after this returns
  for (size_t i = 0; i < threads; ++i) {
    pool.post([meeting, threads] {
      std::unique_lock lock(meeting->mutex);
      ++meeting->arrived;
      meeting->changed.notify_all();
      meeting->changed.wait(lock, [&] { return meeting->arrived >= threads; });
    });
  }
  std::unique_lock lock(meeting->mutex);
  ASSERT_TRUE(meeting->changed.wait_for(lock, 10s, [&] { return meeting->arrived >= threads; }));
}

// ---- The pool ----

// A busy thread never holds a new job back: each held job has a thread of its own. Idle
// threads take the next jobs, and end once they have been idle for the pool's time; a job
// after that starts a thread again.
TEST(LookupPool, AThreadPerBusyJobAndTheIdleEnd) {
  LookupPool pool(8, 300ms);
  HeldJobs held;
  for (int i = 0; i < 3; ++i) pool.post(held.job());
  ASSERT_TRUE(held.wait_started(3));
  EXPECT_EQ(pool.threads(), 3u);
  held.release();
  ASSERT_TRUE(held.wait_finished(3));
  drain(pool);
  EXPECT_EQ(pool.threads(), 3u);  // the idle threads took it

  EXPECT_TRUE(pool.wait_threads_at_most(0, 10s));
  drain(pool);
  EXPECT_EQ(pool.threads(), 1u);
}

// At the cap a job waits for the first thread to come free, and then runs.
TEST(LookupPool, AtTheCapAJobWaitsForAFreeThread) {
  LookupPool pool(2, 10s);
  HeldJobs held;
  for (int i = 0; i < 3; ++i) pool.post(held.job());
  ASSERT_TRUE(held.wait_started(2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(held.started(), 2u);
  EXPECT_EQ(pool.threads(), 2u);
  held.release();
  EXPECT_TRUE(held.wait_finished(3));
  EXPECT_EQ(pool.threads(), 2u);
}

// A job that throws ends itself only; the thread runs with every signal blocked, so the
// process's signals go to its own threads.
TEST(LookupPool, ThreadsBlockSignalsAndOutliveAThrowingJob) {
  LookupPool pool(1, 10s);
  pool.post([] { throw std::runtime_error("job failed"); });
  std::promise<sigset_t> mask;
  pool.post([&] {
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    mask.set_value(now);
  });
  auto got = mask.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const sigset_t blocked = got.get();
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGPIPE}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(sigismember(&blocked, sig), 1);
  }
  EXPECT_EQ(pool.threads(), 1u);
}

// ---- Lookups on the process's pool ----

// Lookups that hang (held far past this test) take one thread each; another lookup starts
// at once beside them and answers, up to the cap of lookups at once.
TEST(ResolveOnWorker, HangingLookupsLeaveAnotherUndelayed) {
  GatedResolver hanging(60s);
  constexpr size_t kHanging = kMaxLookupThreads - 1;
  static_assert(kMaxLookupThreads >= 64);
  asio::io_context io;
  for (size_t i = 0; i < kHanging; ++i) {
    asio::co_spawn(io, resolve_on_worker(hanging, "hangs" + std::to_string(i) + ".test", 9),
                   asio::detached);
  }
  std::thread runner([&] { io.run(); });
  EXPECT_TRUE(hanging.wait_started(kHanging));

  GatedResolver quick(0ms);
  auto answer = run_co(timeout(5000, resolve_on_worker(quick, "quick.test", 7)));
  ASSERT_TRUE(answer) << answer.error().text;
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ((*answer)[0].to_string(), "127.0.0.1:7");
  EXPECT_EQ(hanging.started(), kHanging);  // none of them has answered yet
  hanging.release();
  runner.join();
}

// At the cap, each caller ends at its own deadline, also one whose lookup never had a
// thread; such a lookup is not run once a thread is free, as its caller has gone.
TEST(ResolveOnWorker, AtTheCapACallerThatLeftIsNotLookedUp) {
  LookupPool pool(2, 10s);
  GatedResolver resolver;
  constexpr size_t kCallers = 4;
  asio::io_context io;
  std::vector<std::string> errors(kCallers);
  std::vector<Clock::duration> took(kCallers);
  const auto start = Clock::now();
  for (size_t i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto got = co_await timeout(
              300, resolve_on_worker(resolver, "slow" + std::to_string(i) + ".test", 9, pool));
          errors[i] = got ? "answered" : got.error().text;
          took[i] = Clock::now() - start;
        },
        asio::detached);
  }
  io.run();
  for (size_t i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i], "deadline has elapsed");
    EXPECT_GE(took[i], 290ms);
    EXPECT_LT(took[i], 1500ms);
  }
  ASSERT_TRUE(resolver.wait_started(2));
  resolver.release();
  ASSERT_TRUE(resolver.wait_idle());
  drain(pool, 2);
  EXPECT_EQ(resolver.started(), 2u);
}

// The answer comes only after the caller's deadline of 0 ms has ended its wait and its
// timer is gone: the answer is dropped on the pool thread and nothing is posted to the
// caller's runtime, which would wake a timer that no longer exists.
TEST(ResolveOnWorker, AnAnswerAfterTheCallerLeftWakesNothing) {
  LookupPool pool(1, 10s);
  GatedResolver resolver(60s);
  asio::io_context io;
  std::string error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto got = co_await timeout(0, resolve_on_worker(resolver, "late.test", 9, pool));
        error = got ? "answered" : got.error().text;
      },
      asio::detached);
  // One handler at a time until the lookup is on the pool, then until it has begun there,
  // so the caller's wait ends while the resolver is still at work.
  while (pool.threads() == 0) ASSERT_EQ(io.run_one(), 1u);
  ASSERT_TRUE(resolver.wait_started(1));
  io.run();
  EXPECT_EQ(error, "deadline has elapsed");

  resolver.release();
  ASSERT_TRUE(resolver.wait_idle());
  drain(pool);  // the lookup's job has ended
  io.restart();
  EXPECT_EQ(io.poll(), 0u);
}

}  // namespace
}  // namespace zel_common::tunnel
