/*
 * Starts file logging for the process and gives coroutines their deadlines and pauses. init_log
 * reads the filter text through parse_log_spec, opens a FileLogger and installs it as the sink;
 * g_logger then keeps that logger reachable for flush_log and the exit hook. Timed work turns a
 * duration into a steady-clock deadline, clamped where the clock would overflow, and run_until
 * races the operation against a timer set to it. timeout_at turns the outcome of that race into a
 * result, an error or a rethrown exception.
 */
#include "libs/zel_common/src/lib.h"

#include <errno.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>

#include "libs/zel_common/src/config_paths.h"
#include "libs/zel_common/src/utf8.h"

namespace zel_common {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBlanks = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

// Changes ASCII letters only, so the outcome does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The process-wide logger, kept for the flush at exit; never destroyed, since detached
// threads may still log while the process ends.
std::shared_ptr<log::FileLogger>* g_logger = nullptr;

}  // namespace

tl::expected<log::Level, std::string> parse_log_level(std::string_view word) {
  using log::Level;
  const std::string w = lower(word);
  if (w == "off") return Level::Off;
  if (w == "error") return Level::Error;
  if (w == "warn") return Level::Warn;
  if (w == "info") return Level::Info;
  if (w == "debug") return Level::Debug;
  if (w == "trace") return Level::Trace;
  return tl::unexpected(fmt::format("unknown level filter: {}", word));
}

// "info, net=trace/^Failed" gives default Info, modules {net: Trace} and pattern "^Failed". A bad
// item is recorded in errors and parsing goes on, so the filter then holds just the sound items.
LogSpec parse_log_spec(std::string_view spec) {
  LogSpec out;
  std::string_view items = spec;
  if (const size_t slash = spec.find('/'); slash != std::string_view::npos) {
    items = spec.substr(0, slash);
    const std::string_view pattern = spec.substr(slash + 1);
    if (pattern.find('/') != std::string_view::npos) {
      out.errors.push_back("invalid log filter: more than one '/'");
    } else {
      try {
        // Compiled here only as a test; install() compiles the stored text again and would refuse
        // a bad one.
        std::regex check{std::string(pattern)};
        out.filter.message_pattern = std::string(pattern);
      } catch (const std::regex_error& e) {
        out.errors.push_back(std::string("invalid regex: ") + e.what());
      }
    }
  }
  while (!items.empty()) {
    const size_t comma = items.find(',');
    const std::string_view item = trim(items.substr(0, comma));
    // Without the npos case, comma + 1 would wrap to 0 and the loop would read the same text
    // forever.
    items = comma == std::string_view::npos ? std::string_view() : items.substr(comma + 1);
    if (item.empty()) continue;
    if (item.find_first_of(kBlanks) != std::string_view::npos) {
      out.errors.push_back(fmt::format("invalid log directive: '{}'", item));
      continue;
    }
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried first, so a bare "debug" sets the default and cannot name a module.
      // The last level given wins.
      if (auto level = parse_log_level(item)) {
        out.filter.default_level = *level;
      } else {
        out.filter.modules.emplace_back(std::string(item), log::Level::Trace);
      }
      continue;
    }
    const std::string_view module = item.substr(0, eq);
    const std::string_view word = item.substr(eq + 1);
    // Refuses "=debug" (no module) and "a=b=c" (the word after the first '=' is "b=c").
    if (module.empty() || word.find('=') != std::string_view::npos) {
      out.errors.push_back(fmt::format("invalid log directive: '{}'", item));
      continue;
    }
    auto level = parse_log_level(word);
    if (!level) {
      out.errors.push_back(level.error());
      continue;
    }
    out.filter.modules.emplace_back(std::string(module), *level);
  }
  return out;
}

std::string program_base_name() {
  const char* argv0 = program_invocation_name;
  if (argv0 == nullptr) return {};
  return fs::path(argv0).filename().stem().string();
}

LogHandle::~LogHandle() {
  // A moved-from handle holds no logger and has nothing to flush.
  if (logger_) logger_->flush();
}

std::optional<LogHandle> init_log(bool is_async, std::string_view name) {
  static std::atomic<bool> started{false};
  // The first call claims the only attempt, even if it fails further down. A concurrent caller
  // gets nullopt at once, possibly before logging is ready.
  if (started.exchange(true)) return std::nullopt;

  log::Filter filter;  // "debug"
  if (const char* env = std::getenv(kLogSpecEnv); env && is_valid_utf8(env)) {
    LogSpec spec = parse_log_spec(env);
    // One error discards the whole text, leaving the default filter rather than a half-applied
    // one.
    if (spec.errors.empty()) filter = std::move(spec.filter);
  }

  log::FileLogOptions options;
  options.directory = config::join_path(config::log_path(), fs::path(std::string(name)));
  options.base_name = program_base_name();
  options.async = is_async;
  std::error_code ec;
  std::shared_ptr<log::FileLogger> logger = log::FileLogger::open(std::move(options), &ec);
  if (!logger) return std::nullopt;
  // The sink holds its own reference to the logger, so logging outlives the LogHandle.
  if (!log::install([logger](const log::Record& r) { logger->write(r); }, std::move(filter))) {
    return std::nullopt;
  }
  g_logger = new std::shared_ptr<log::FileLogger>(logger);
  // Only async mode can have lines still queued at exit. The hook dereferences g_logger, which
  // must therefore be set first.
  if (is_async) std::atexit([] { (*g_logger)->flush(); });
  return LogHandle(std::move(logger));
}

void flush_log() {
  if (g_logger) (*g_logger)->flush();
}

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

SteadyClock::time_point deadline_after(std::chrono::nanoseconds d) {
  const SteadyClock::time_point now = SteadyClock::now();
  if (d.count() < 0) return now;
  // Compares with the room left on the clock instead of adding first, since the addition itself
  // could overflow.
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

// The || operator cancels the loser and waits for it to finish, so an operation slow to react to
// cancellation delays the return beyond the deadline.
asio::awaitable<bool> run_until(SteadyClock::time_point deadline, asio::awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The operation is started first, so one that needs no wait is done before the timer is.
  auto winner = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return winner.index() == 0;
}

// `error` must outlive the operation; timeout_at keeps it in its own coroutine frame, and it stays
// null on success.
asio::awaitable<void> keep_void_outcome(asio::awaitable<void> op, std::exception_ptr* error) {
  try {
    co_await std::move(op);
  } catch (...) {
    *error = std::current_exception();
  }
}

}  // namespace detail

// Needs its own overload because Outcome<T> holds a std::optional<T>, which cannot be formed for
// void.
asio::awaitable<tl::expected<void, IoError>> timeout_at(SteadyClock::time_point deadline,
                                                        asio::awaitable<void> op) {
  std::exception_ptr error;
  const bool done =
      co_await detail::run_until(deadline, detail::keep_void_outcome(std::move(op), &error));
  if (!done) co_return tl::unexpected(IoError::deadline_elapsed());
  if (error) std::rethrow_exception(error);
  co_return tl::expected<void, IoError>{};
}

// 2.5 splits into 2 s and 500000000 ns. Not-a-number fails both comparisons below and leaves d at
// zero, as a negative value does.
asio::awaitable<void> sleep_secs(float seconds) {
  std::chrono::nanoseconds d{0};
  if (std::isinf(seconds) && seconds > 0) {
    d = kFarDeadline;
  } else if (seconds > 0) {
    // Whole seconds and the nanoseconds left over, as the value gives them.
    const double whole = std::floor(static_cast<double>(seconds));
    const double nanos = std::round((static_cast<double>(seconds) - whole) * 1e9);
    // Checked while still a double, because casting a value beyond int64_t's range is undefined.
    if (whole >= static_cast<double>(kFarDeadline.count())) {
      d = kFarDeadline;
    } else {
      d = std::chrono::seconds(static_cast<int64_t>(whole)) +
          std::chrono::nanoseconds(static_cast<int64_t>(nanos));
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline_after(d));
  // Receives the wait's error, so a cancelled timer ends the pause early instead of throwing from
  // the wait.
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace zel_common
