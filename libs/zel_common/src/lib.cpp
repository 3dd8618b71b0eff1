#include "libs/zel_common/src/lib.h"

#include <errno.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "libs/zel_common/src/config/config_paths.h"
#include "libs/zel_common/src/text/utf8.h"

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

}  // namespace zel_common
