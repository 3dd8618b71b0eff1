#include "libs/zel_common/src/logger.h"

#include <mutex>
#include <shared_mutex>

namespace zel_common::log {

namespace detail {
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
}  // namespace detail

namespace {

struct State {
  std::shared_mutex mutex;
  Sink capture;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

namespace detail {

bool target_enabled(Level, std::string_view) { return true; }

void dispatch(Level level, std::string_view target, const char* file, unsigned line,
              fmt::string_view format, fmt::format_args args) {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  if (!s.capture) return;
  const std::string message = fmt::vformat(format, args);
  s.capture(Record{level, target, file ? file : "", line, message});
}

}  // namespace detail

ScopedCapture::ScopedCapture(Sink sink) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.capture = std::move(sink);
  detail::g_max_level.store(static_cast<int>(Level::Trace));
}

ScopedCapture::~ScopedCapture() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.capture = nullptr;
  detail::g_max_level.store(static_cast<int>(Level::Off));
}

}  // namespace zel_common::log
