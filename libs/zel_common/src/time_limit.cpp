#include "libs/zel_common/src/time_limit.h"

#include <cmath>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zel_common {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

SteadyClock::time_point deadline_after(std::chrono::nanoseconds d) {
  const SteadyClock::time_point now = SteadyClock::now();
  if (d.count() < 0) return now;
  if (d > SteadyClock::time_point::max() - now) return now + kFarDeadline;
  return now + std::chrono::duration_cast<SteadyClock::duration>(d);
}

SteadyClock::time_point deadline_after_ms(uint64_t ms) {
  // Milliseconds that do not fit in nanoseconds cannot fit the clock either.
  constexpr uint64_t kMaxMs =
      static_cast<uint64_t>(std::chrono::nanoseconds::max().count() / 1000000);
  if (ms > kMaxMs) return SteadyClock::now() + kFarDeadline;
  return deadline_after(std::chrono::milliseconds(static_cast<int64_t>(ms)));
}

namespace detail {

asio::awaitable<bool> run_until(SteadyClock::time_point deadline, asio::awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The operation is started first, so one that needs no wait is done before the timer is.
  auto winner = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return winner.index() == 0;
}

asio::awaitable<void> keep_void_outcome(asio::awaitable<void> op, std::exception_ptr* error) {
  try {
    co_await std::move(op);
  } catch (...) {
    *error = std::current_exception();
  }
}

}  // namespace detail

asio::awaitable<tl::expected<void, IoError>> timeout_at(SteadyClock::time_point deadline,
                                                        asio::awaitable<void> op) {
  std::exception_ptr error;
  const bool done =
      co_await detail::run_until(deadline, detail::keep_void_outcome(std::move(op), &error));
  if (!done) co_return tl::unexpected(IoError::deadline_elapsed());
  if (error) std::rethrow_exception(error);
  co_return tl::expected<void, IoError>{};
}

asio::awaitable<void> sleep_secs(float seconds) {
  std::chrono::nanoseconds d{0};
  if (std::isinf(seconds) && seconds > 0) {
    d = kFarDeadline;
  } else if (seconds > 0) {
    // Whole seconds and the nanoseconds left over, as the value gives them.
    const double whole = std::floor(static_cast<double>(seconds));
    const double nanos = std::round((static_cast<double>(seconds) - whole) * 1e9);
    if (whole >= static_cast<double>(kFarDeadline.count())) {
      d = kFarDeadline;
    } else {
      d = std::chrono::seconds(static_cast<int64_t>(whole)) +
          std::chrono::nanoseconds(static_cast<int64_t>(nanos));
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline_after(d));
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace zel_common
