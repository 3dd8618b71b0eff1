// The log set-up of a process: file logging into "<log dir>/<name>/", with the level filter
// taken from the QUORVANE_LOG environment variable (default "debug"). Runs once per process;
// the logger itself lives in logger.h. init_log is meant for the main thread at start-up;
// concurrent calls are safe all the same (one of them does the set-up).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "libs/zel_common/src/logger.h"

namespace zel_common {

// Holds the log filter, e.g. "info,libquorvane::ipc=trace/^Failed".
inline constexpr const char* kLogSpecEnv = "QUORVANE_LOG";

// "off", "error", "warn", "info", "debug" or "trace", in any case.
tl::expected<log::Level, std::string> parse_log_level(std::string_view word);

struct LogSpec {
  log::Filter filter;
  std::vector<std::string> errors;  // empty when the whole text is sound
};

// Items separated by ","; an item is a level (the default), "module=level", or a bare
// module (that module at trace); the text may end with "/" and a pattern the message must
// match. A module level without a default item leaves the default at debug.
LogSpec parse_log_spec(std::string_view spec);

// Keeps the started logger; releasing it flushes queued lines, and logging goes on.
class LogHandle {
 public:
  explicit LogHandle(std::shared_ptr<log::FileLogger> logger) : logger_(std::move(logger)) {}
  LogHandle(LogHandle&&) = default;
  LogHandle& operator=(LogHandle&&) = default;
  ~LogHandle();
  log::FileLogger& logger() const { return *logger_; }

 private:
  std::shared_ptr<log::FileLogger> logger_;
};

// Sets up file logging once per process; later calls (and a failed start) give nullopt.
// `name` is the sub-directory of the log directory; `is_async` writes through a thread.
std::optional<LogHandle> init_log(bool is_async, std::string_view name);

// Waits until every line logged so far is in the log file; nothing when logging was not set up.
void flush_log();

// The file name without its last extension of the program's argument zero.
std::string program_base_name();

}  // namespace zel_common
