// timeout, timeout_at and sleep_secs of time_limit.h, on a single-threaded io_context.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <limits>
#include <stdexcept>

#include "libs/zel_common/src/time_limit.h"

namespace zel_common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Runs `body` to completion on a fresh io_context and returns its result.
template <typename F>
auto run(F body) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, body(), asio::use_future);
  io.run();
  return fut.get();
}

asio::awaitable<int> value_after(std::chrono::milliseconds d, int v) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return v;
}

asio::awaitable<int> value_now(int v) {
  co_return v;
}

asio::awaitable<tl::expected<int, IoError>> failing_now() {
  co_return tl::unexpected(IoError::make(IoErrorKind::Other, "own error"));
}

TEST(Timeout, ResultOrDeadline) {
  struct Case {
    const char* name;
    uint64_t ms;
    std::chrono::milliseconds op_takes;  // < 0: completes without waiting
    bool elapsed;
  };
  const Case kCases[] = {
      {"ready op, 0 ms", 0, -1ms, false},
      {"ready op, huge limit", std::numeric_limits<uint64_t>::max(), -1ms, false},
      {"waiting op, 0 ms", 0, 1ms, true},
      {"quick op, generous limit", 5000, 1ms, false},
      {"slow op, short limit", 20, 5000ms, true},
      {"op at clamp edge", uint64_t{1} << 63, 1ms, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto r = run([&]() -> asio::awaitable<Bounded<int>> {
      if (c.op_takes < 0ms) co_return co_await timeout(c.ms, value_now(7));
      co_return co_await timeout(c.ms, value_after(c.op_takes, 7));
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // the loser was cancelled
    if (c.elapsed) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "deadline has elapsed");
      EXPECT_TRUE(r.error().is_deadline());
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, 7);
    }
  }
}

TEST(Timeout, KeepsTheOperationsOwnErrorAndExceptions) {
  auto own = run([]() -> asio::awaitable<tl::expected<int, IoError>> {
    co_return co_await timeout(1000, failing_now());
  });
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().text, "own error");

  auto throwing = []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  };
  EXPECT_THROW(
      run([&]() -> asio::awaitable<Bounded<int>> { co_return co_await timeout(1000, throwing()); }),
      std::runtime_error);

  auto v = run([]() -> asio::awaitable<tl::expected<void, IoError>> {
    co_return co_await timeout(1000, []() -> asio::awaitable<void> { co_return; }());
  });
  EXPECT_TRUE(v);
}

// The abandoned operation's socket is closed once the limit passes: the listener it held
// refuses connections afterwards.
TEST(Timeout, ReleasesTheAbandonedOperationsResources) {
  asio::io_context io;
  uint16_t port = 0;
  auto accept_forever = [&]() -> asio::awaitable<int> {
    tcp::acceptor acceptor(co_await asio::this_coro::executor,
                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
    auto s = co_await acceptor.async_accept(asio::use_awaitable);
    co_return 1;
  };
  auto fut = asio::co_spawn(io, timeout(50, accept_forever()), asio::use_future);
  io.run();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_deadline());
  ASSERT_NE(port, 0);
  tcp::socket probe(io);
  boost::system::error_code ec;
  probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST(DeadlineAfter, ClampsWhatTheClockCannotHold) {
  const auto now = std::chrono::steady_clock::now();
  for (uint64_t ms : {std::numeric_limits<uint64_t>::max(), uint64_t{1} << 62}) {
    SCOPED_TRACE(ms);
    const auto d = deadline_after_ms(ms);
    EXPECT_GE(d - now, kFarDeadline - 1s);
    EXPECT_LE(d - now, kFarDeadline + 60s);
  }
  EXPECT_LE(deadline_after_ms(0) - now, 1s);
  const auto hour = deadline_after_ms(3600 * 1000) - now;
  EXPECT_GE(hour, 3600s);
  EXPECT_LE(hour, 3601s);
}

TEST(SleepSecs, PausesOnlyTheCallingTask) {
  asio::io_context io;
  bool other_ran_during_pause = false;
  bool paused = false;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        paused = true;
        co_await sleep_secs(0.3f);
        paused = false;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await value_after(10ms, 0);
        other_ran_during_pause = paused;
      },
      asio::detached);
  io.run();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(other_ran_during_pause);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST(SleepSecs, ArgumentsNoCallerPasses) {
  for (float s : {-1.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f}) {
    SCOPED_TRACE(s);
    const auto start = std::chrono::steady_clock::now();
    run([&]() -> asio::awaitable<int> {
      co_await sleep_secs(s);
      co_return 0;
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  // An endless pause is still cancellable by a time limit.
  auto r = run([]() -> asio::awaitable<tl::expected<void, IoError>> {
    co_return co_await timeout(10, sleep_secs(std::numeric_limits<float>::infinity()));
  });
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace zel_common
