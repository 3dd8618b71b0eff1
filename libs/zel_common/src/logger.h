// Process-wide logging: levels, per-target filtering and the call-site macros.
// Records are dropped until a sink is installed (init_log or a test capture); the
// level check runs before any formatting, so a disabled record costs one atomic load.
// Thread-safe: any thread may log at any time.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace zel_common::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

// One record as a sink receives it, before it is formatted into a line.
struct Record {
  Level level;
  std::string_view target;  // module path of the origin, e.g. "zel_common::config"
  std::string_view file;    // source file relative to the repository; empty when unknown
  unsigned line;            // 0 when unknown
  std::string_view message;
};

using Sink = std::function<void(const Record&)>;

namespace detail {
// The most verbose level any filter lets through; Off while no sink is installed.
extern std::atomic<int> g_max_level;
bool target_enabled(Level level, std::string_view target);
void dispatch(Level level, std::string_view target, const char* file, unsigned line,
              fmt::string_view format, fmt::format_args args);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed) &&
         detail::target_enabled(level, target);
}

template <typename... Args>
void emit(Level level, std::string_view target, const char* file, unsigned line,
          fmt::format_string<Args...> format, Args&&... args) {
  detail::dispatch(level, target, file, line, format, fmt::make_format_args(args...));
}

// Captures every record (all levels, all targets) for the lifetime of the object, in place
// of the installed sink. For tests; one capture at a time.
class ScopedCapture {
 public:
  explicit ScopedCapture(Sink sink);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
};

}  // namespace zel_common::log

#define ZLOG_AT(level, target, ...)                                                  \
  do {                                                                               \
    if (::zel_common::log::enabled(level, target))                                   \
      ::zel_common::log::emit(level, target, __FILE__, __LINE__, __VA_ARGS__);       \
  } while (0)

#define LOG_ERROR(target, ...) ZLOG_AT(::zel_common::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) ZLOG_AT(::zel_common::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) ZLOG_AT(::zel_common::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) ZLOG_AT(::zel_common::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) ZLOG_AT(::zel_common::log::Level::Trace, target, __VA_ARGS__)
