// The time limit and the pause of asynchronous tasks (timeout, sleep_secs): they run on the
// caller's io_context and take no lock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>

#include <tl/expected.hpp>

#include "libs/zel_common/src/io_error.h"

namespace zel_common {

// Stands in for a deadline that the monotonic clock cannot hold: 30 years.
inline constexpr std::chrono::seconds kFarDeadline{946080000};

// Now plus `d` on the monotonic clock; now plus kFarDeadline when that would overflow.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds d);
// REQUIRES: nothing; any ms is accepted.
std::chrono::steady_clock::time_point deadline_after_ms(uint64_t ms);

namespace detail {

// Runs `op` until it completes (true) or the deadline passes (false, `op` cancelled and its
// frame, with whatever it holds, destroyed before this returns). Exceptions of `op` pass on.
boost::asio::awaitable<bool> run_until(std::chrono::steady_clock::time_point deadline,
                                       boost::asio::awaitable<void> op);

// Holds the outcome of the raced operation. Exceptions are caught here and rethrown by the
// caller: the race takes a throwing operation for a failed one and would wait for the timer.
template <typename T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
};

template <typename T>
boost::asio::awaitable<void> keep_outcome(boost::asio::awaitable<T> op, Outcome<T>* out) {
  try {
    out->value.emplace(co_await std::move(op));
  } catch (...) {
    out->error = std::current_exception();
  }
}

template <typename T>
struct Bounded {
  using type = tl::expected<T, IoError>;
};
// An operation that reports its own IoError keeps its result type.
template <typename T>
struct Bounded<tl::expected<T, IoError>> {
  using type = tl::expected<T, IoError>;
};

}  // namespace detail

template <typename T>
using Bounded = typename detail::Bounded<T>::type;

// The result of `op`, or "deadline has elapsed" when `deadline` passes first; the abandoned
// operation is cancelled and its resources released before this returns. An operation that
// completes without waiting wins over a deadline that has already passed.
template <typename T>
boost::asio::awaitable<Bounded<T>> timeout_at(std::chrono::steady_clock::time_point deadline,
                                              boost::asio::awaitable<T> op) {
  detail::Outcome<T> outcome;
  const bool done =
      co_await detail::run_until(deadline, detail::keep_outcome(std::move(op), &outcome));
  // An abandoned operation throws its cancellation, which is no result.
  if (!done) co_return tl::unexpected(IoError::deadline_elapsed());
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(*outcome.value);
}

// The same for an operation without a result.
boost::asio::awaitable<tl::expected<void, IoError>> timeout_at(
    std::chrono::steady_clock::time_point deadline, boost::asio::awaitable<void> op);

// timeout_at with the deadline ms milliseconds from now (a limit the clock cannot hold is
// clamped to kFarDeadline).
template <typename T>
boost::asio::awaitable<Bounded<T>> timeout(uint64_t ms, boost::asio::awaitable<T> op) {
  return timeout_at(deadline_after_ms(ms), std::move(op));
}

// Suspends the calling task for `seconds` on the runtime's timer; other tasks run meanwhile.
// A negative or not-a-number value pauses for no time, an infinite one for kFarDeadline.
boost::asio::awaitable<void> sleep_secs(float seconds);

}  // namespace zel_common
