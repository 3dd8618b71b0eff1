// Process-wide logging: levels, per-target filtering, the call-site macros and the file
// logger with daily rotation and retention. Records are dropped until a sink is installed
// (init_log in lib.h, or a test capture); the level check runs before any formatting, so a
// disabled record costs one atomic load (two and a shared lock when module levels are set).
// Thread-safe: any thread may log at any time.
//
// Our own small logger rather than spdlog: the file naming (a "_rCURRENT" file renamed to
// its start time on rotation, ".restart-NNNN" on a clash, the old current file moved aside
// at start), retention that deletes only files of that naming, module-path levels and the
// message pattern would all be custom sinks and filters there, leaving it nothing but a
// queue and a mutex.
#pragma once

// clang 14 has no std::source_location; gcc has no __builtin_COLUMN.
#if defined(__clang__)
#define ZLOG_COLUMN() __builtin_COLUMN()
#else
#include <source_location>
#define ZLOG_COLUMN() std::source_location::current().column()
#endif

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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

// Which records pass: a default level, levels for module paths (a record takes the level of
// the longest module path its target starts with), and a pattern that the message text must
// contain a match of (ECMAScript syntax).
struct Filter {
  Level default_level = Level::Debug;
  std::vector<std::pair<std::string, Level>> modules;
  std::optional<std::string> message_pattern;

  Level level_for(std::string_view target) const;
  // The most verbose level any record may have.
  Level max_level() const;
};

// Installs the process-wide sink and filter. Fails (false) when one is installed already,
// or when the filter's pattern does not compile.
bool install(Sink sink, Filter filter);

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
// of the installed sink. For tests; one capture at a time. Calls to the sink are serialised.
class ScopedCapture {
 public:
  explicit ScopedCapture(Sink sink);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
};

// ---- Content from peers ----

// Content that a peer sent (message content, names and values from the socket or the
// network) is logged cut to this many bytes, so that no message makes a log line, or the
// memory that formats it, as large as itself.
inline constexpr size_t kLoggedContentLimit = 4096;

// A text as a log line shows it: its first `limit` bytes, never ending inside a UTF-8
// sequence, then, when bytes were left out, "... (<n> bytes left out)". A view: the text
// must outlive it. Formats with "{}".
struct Bounded {
  std::string_view text;
  size_t limit = kLoggedContentLimit;
};

inline Bounded bounded(std::string_view text, size_t limit = kLoggedContentLimit) {
  return Bounded{text, limit};
}

// The same for a text made piece by piece, so that it is never held whole: keeps the first
// bytes and counts the others. Formats with "{}" as bounded() does.
class BoundedText {
 public:
  explicit BoundedText(size_t limit = kLoggedContentLimit) : limit_(limit) {}

  void append(std::string_view piece);
  // The bytes shown and how many bytes of the whole text are left out.
  std::string_view kept() const;
  uint64_t left_out() const { return total_ - kept().size(); }

 private:
  size_t limit_;
  std::string head_;  // at most limit_ + 1 bytes: one past the limit shows where a cut lands
  uint64_t total_ = 0;
};

// ---- Lines and files ----

using Clock = std::function<std::chrono::system_clock::time_point()>;
// The local calendar time of a moment, with its offset from UTC in tm_gmtoff.
using LocalTime = std::function<std::tm(std::time_t)>;

Clock system_clock();
LocalTime system_local_time();  // localtime_r: the process's time zone

// "[<%Y-%m-%d %H:%M:%S.ffffff +hh:mm>] <LEVEL> [<file>:<line>] <message>\n", with
// "<unnamed>" for an unknown file.
std::string format_line(const Record& record, std::chrono::system_clock::time_point when,
                        const LocalTime& local_time);

struct FileLogOptions {
  std::filesystem::path directory;
  std::string base_name;
  std::string suffix = "log";
  size_t keep_rotated = 31;
  bool async = false;
  size_t queue_capacity = 200;  // records waiting for the writer thread (async only)
  Clock clock = system_clock();
  LocalTime local_time = system_local_time();
};

// Writes lines into "<base>_rCURRENT.<suffix>" in the directory. When the local day of a
// record differs from the day the current file was started, the file is renamed to
// "<base>_r<start %Y-%m-%d_%H-%M-%S>[.restart-NNNN].<suffix>" and a new one started; then
// a background thread deletes the rotated files beyond the newest `keep_rotated`.
// write() may be called from any thread; in direct mode the line reaches the file before
// it returns, in async mode a writer thread writes it (write() blocks while the queue is
// full, so nothing is dropped).
class FileLogger {
 public:
  // Creates the directory, moves a current file of an earlier run to its rotated name and
  // opens a fresh current file.
  static std::unique_ptr<FileLogger> open(FileLogOptions options, std::error_code* error);
  ~FileLogger();
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  void write(const Record& record);
  // Waits until every queued line is written and the last clean-up has finished.
  void flush();
  std::filesystem::path current_path() const;

 private:
  struct Impl;
  explicit FileLogger(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True for "<base>_r<%Y-%m-%d_%H-%M-%S>[.restart-NNNN].<suffix>": the only files retention
// may delete.
bool is_rotated_name(std::string_view file_name, std::string_view base, std::string_view suffix);

}  // namespace zel_common::log

template <>
struct fmt::formatter<zel_common::log::Bounded> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  fmt::format_context::iterator format(const zel_common::log::Bounded& b,
                                       fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<zel_common::log::BoundedText> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  fmt::format_context::iterator format(const zel_common::log::BoundedText& b,
                                       fmt::format_context& ctx) const;
};

#define ZLOG_AT(level, target, ...)                                            \
  do {                                                                         \
    if (::zel_common::log::enabled(level, target))                             \
      ::zel_common::log::emit(level, target, __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

#define LOG_ERROR(target, ...) ZLOG_AT(::zel_common::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) ZLOG_AT(::zel_common::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) ZLOG_AT(::zel_common::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) ZLOG_AT(::zel_common::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) ZLOG_AT(::zel_common::log::Level::Trace, target, __VA_ARGS__)

// Logs a failure the caller tolerates, at debug level: its debug form, ", " and its origin
// (module path, source file, line and column joined by ":"). A macro so that the origin is
// the caller's.
#define LOG_TOLERATED(target, debug_form) \
  LOG_DEBUG(target, "{}, {}:{}:{}:{}", debug_form, target, __FILE__, __LINE__, ZLOG_COLUMN())
// The same with the origin given, for a failure noticed away from the call that failed.
#define LOG_TOLERATED_AT(target, debug_form, line, column) \
  LOG_DEBUG(target, "{}, {}:{}:{}:{}", debug_form, target, __FILE__, line, column)
