#include "libs/zel_common/src/net/lookup_pool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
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
using testing::drain;
using testing::GatedResolver;
using testing::HeldJobs;
using testing::run_co;

// Waits (at most 10 s) until n threads of the pool wait for a job; the pool tells no change
// of that count, so it is read every millisecond.
bool wait_idle_threads(const LookupPool& pool, size_t n) {
  for (const auto until = Clock::now() + 10s; pool.idle_threads() != n;) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An executor of an io_context that counts the functions handed to it; once closed it runs
// none, and so stands for a runtime that is gone without touching its freed memory.
class CountingExecutor {
 public:
  struct Count {
    std::atomic<size_t> calls{0};
    std::atomic<bool> closed{false};
  };
  CountingExecutor(asio::io_context& io, std::shared_ptr<Count> count)
      : io_(&io), count_(std::move(count)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *io_; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  CountingExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  template <typename F>
  void execute(F f) const {
    ++count_->calls;
    if (!count_->closed)
      asio::require(io_->get_executor(), asio::execution::blocking.never).execute(std::move(f));
  }
  bool operator==(const CountingExecutor& other) const noexcept { return io_ == other.io_; }
  bool operator!=(const CountingExecutor& other) const noexcept { return io_ != other.io_; }

 private:
  asio::io_context* io_;
  std::shared_ptr<Count> count_;
};

// ---- The pool ----

// A busy thread never holds a new job back: each held job has a thread of its own. Idle
// threads take the next jobs, and end once they have been idle for the pool's time; a job
// after that starts a thread again.
TEST(LookupPool, AThreadPerBusyJobAndTheIdleEnd) {
  constexpr auto kIdleEnd = 300ms;
  LookupPool pool(8, kIdleEnd);
  HeldJobs held;
  for (int i = 0; i < 3; ++i) pool.post(held.job());
  ASSERT_TRUE(held.wait_started(3));
  EXPECT_EQ(pool.threads(), 3u);
  held.release();
  // Back in their wait: a job posted before would rightly start a fourth thread.
  ASSERT_TRUE(wait_idle_threads(pool, 3));
  ASSERT_TRUE(drain(pool));
  EXPECT_EQ(pool.threads(), 3u);  // the idle threads took it

  // Far sooner than ten times their idle end, with room for a slow machine.
  EXPECT_TRUE(pool.wait_threads_at_most(0, kIdleEnd * 5));
  ASSERT_TRUE(drain(pool));
  EXPECT_EQ(pool.threads(), 1u);
}

// Jobs posted together beside one idle thread each start at once: that thread takes one of
// them, and the others get threads of their own rather than waiting for it. A round where
// the idle thread wakes before the second job is posted cannot tell a woken thread counted
// as free from one that is not; that is rare, so rounds enough show it every time.
TEST(LookupPool, JobsPostedBesideAnIdleThreadEachStartAtOnce) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    LookupPool pool(8, 10s);
    ASSERT_TRUE(drain(pool));
    ASSERT_TRUE(wait_idle_threads(pool, 1));
    HeldJobs held;
    for (int i = 0; i < 3; ++i) pool.post(held.job());
    ASSERT_TRUE(held.wait_started(3, 5s));
    EXPECT_EQ(pool.threads(), 3u);
    held.release();
    EXPECT_TRUE(held.wait_finished(3));
  }
}

// The pool's end waits for a job still running, which goes on using the pool as it ends.
TEST(LookupPool, DestroyedWhileAJobRunsWaitsForIt) {
  auto pool = std::make_unique<LookupPool>(2, 10s);
  HeldJobs held;
  pool->post(held.job());
  ASSERT_TRUE(held.wait_started(1));
  std::atomic<bool> destroyed{false};
  size_t finished_when_destroyed = 0;
  std::thread destroyer([&] {
    pool.reset();
    finished_when_destroyed = held.finished();
    destroyed = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(destroyed);
  held.release();
  destroyer.join();
  EXPECT_EQ(finished_when_destroyed, 1u);
}

// A thread that cannot be started: with no thread running, post throws and keeps nothing,
// so its caller fails at once; with one running, the job waits for it, as at the cap.
TEST(LookupPool, AThreadThatCannotBeStarted) {
  std::atomic<bool> can_start{false};
  std::promise<void> queued;  // set by a job: outlives the pool, whose end waits for it
  LookupPool pool(4, 10s, [&](std::function<void()> body) {
    if (!can_start) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    std::thread(std::move(body)).detach();
  });
  std::atomic<int> refused_runs{0};
  EXPECT_THROW(pool.post([&] { ++refused_runs; }), std::system_error);
  EXPECT_EQ(pool.threads(), 0u);
  GatedResolver resolver(0ms);
  auto failed = run_co(timeout(5000, resolve_on_worker(resolver.get(), "none.test", 9, pool)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "no thread: Resource temporarily unavailable");
  EXPECT_EQ(resolver.started(), 0u);

  can_start = true;
  HeldJobs held;
  pool.post(held.job());
  ASSERT_TRUE(held.wait_started(1));
  can_start = false;
  EXPECT_NO_THROW(pool.post([&] { queued.set_value(); }));
  EXPECT_EQ(pool.threads(), 1u);
  held.release();
  EXPECT_EQ(queued.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(drain(pool));
  EXPECT_EQ(refused_runs, 0);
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
  std::promise<sigset_t> mask;  // set by a job: outlives the pool, whose end waits for it
  LookupPool pool(1, 10s);
  pool.post([] { throw std::runtime_error("job failed"); });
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
  constexpr size_t kHanging = kMaxLookupThreads - 1;
  static_assert(kMaxLookupThreads >= 64);
  asio::io_context io;
  std::jthread runner;  // declared before the lookups' resolver: joined once it released them
  GatedResolver hanging(60s);
  for (size_t i = 0; i < kHanging; ++i) {
    asio::co_spawn(io, resolve_on_worker(hanging.get(), "hangs" + std::to_string(i) + ".test", 9),
                   asio::detached);
  }
  runner = std::jthread([&] { io.run(); });
  EXPECT_TRUE(hanging.wait_started(kHanging));

  GatedResolver quick(0ms);
  auto answer = run_co(timeout(5000, resolve_on_worker(quick.get(), "quick.test", 7)));
  ASSERT_TRUE(answer) << answer.error().text;
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ((*answer)[0].to_string(), "127.0.0.1:7");
  EXPECT_EQ(hanging.answered(), 0u);  // none of them has answered yet
}

// At the cap, each caller ends at its own deadline, also one whose lookup never had a
// thread; such a lookup is not run once a thread is free, as its caller has gone.
TEST(ResolveOnWorker, AtTheCapACallerThatLeftIsNotLookedUp) {
  // Room for the first two lookups to begin on a busy machine before their callers leave.
  constexpr auto kLimit = 1000ms;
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
              kLimit.count(),
              resolve_on_worker(resolver.get(), "slow" + std::to_string(i) + ".test", 9, pool));
          errors[i] = got ? "answered" : got.error().text;
          took[i] = Clock::now() - start;
        },
        asio::detached);
  }
  io.run();
  for (size_t i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i], "deadline has elapsed");
    EXPECT_GE(took[i], kLimit - 10ms);
    EXPECT_LT(took[i], kLimit + 1500ms);
  }
  ASSERT_TRUE(resolver.wait_started(2));
  resolver.release();
  ASSERT_TRUE(resolver.wait_idle());
  ASSERT_TRUE(drain(pool, 2));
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
        auto got = co_await timeout(0, resolve_on_worker(resolver.get(), "late.test", 9, pool));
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
  ASSERT_TRUE(drain(pool));  // the lookup's job has ended
  io.restart();
  EXPECT_EQ(io.poll(), 0u);
}

// The caller's runtime is dropped with its task suspended in the wait, while its lookup runs
// or while it waits behind a busy thread: the late answer is dropped, a lookup not begun is
// not run, and nothing is handed to the runtime that is gone.
TEST(ResolveOnWorker, ARuntimeDroppedDuringItsLookupIsHandedNothing) {
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued" : "running");
    LookupPool pool(1, 10s);
    HeldJobs busy;
    if (queued) {
      pool.post(busy.job());
      ASSERT_TRUE(busy.wait_started(1));
    }
    GatedResolver resolver(60s);
    auto io = std::make_unique<asio::io_context>();
    auto handed = std::make_shared<CountingExecutor::Count>();
    asio::co_spawn(CountingExecutor(*io, handed),
                   resolve_on_worker(resolver.get(), "gone.test", 9, pool), asio::detached);
    ASSERT_EQ(io->run_one(), 1u);  // up to the wait, the lookup posted
    if (!queued) {
      ASSERT_TRUE(resolver.wait_started(1));
    }
    handed->closed = true;
    io.reset();  // destroys the task's frame, and with it its wait
    const size_t before = handed->calls;

    busy.release();
    resolver.release();
    ASSERT_TRUE(drain(pool));  // the lookup's job has ended
    ASSERT_TRUE(resolver.wait_idle());
    EXPECT_EQ(resolver.started(), queued ? 0u : 1u);
    EXPECT_EQ(handed->calls, before);
  }
}

}  // namespace
}  // namespace zel_common::tunnel
