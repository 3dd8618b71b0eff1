#include "libs/zel_common/src/logger.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <thread>

#include "libs/zel_common/src/platform/file_ops.h"
#include "libs/zel_common/src/text/utf8.h"

namespace zel_common::log {

namespace fs = std::filesystem;

namespace detail {
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
}  // namespace detail

namespace {

// Set while some module has a level of its own, so that the common case needs no lock.
std::atomic<bool> g_by_target{false};

struct State {
  std::shared_mutex mutex;  // guards everything below
  bool installed = false;
  Sink sink;
  Filter filter;
  std::unique_ptr<const std::regex> pattern;
  Sink capture;
  std::mutex capture_mutex;  // serialises calls of `capture`
};

// Never destroyed: detached threads may still log while the process exits.
State& state() {
  static State* s = new State;
  return *s;
}

// REQUIRES: s.mutex held exclusively.
void apply_levels(const State& s) {
  // A capture outranks the installed filter. The two atomics are copies of this state read without
  // the lock, so each change to capture, installed or filter must be followed by this call.
  if (s.capture) {
    detail::g_max_level.store(static_cast<int>(Level::Trace));
    g_by_target.store(false);
  } else if (s.installed) {
    detail::g_max_level.store(static_cast<int>(s.filter.max_level()));
    g_by_target.store(!s.filter.modules.empty());
  } else {
    detail::g_max_level.store(static_cast<int>(Level::Off));
    g_by_target.store(false);
  }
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

// With modules {net: Warn, net::tcp: Trace}, target "net::tcp::conn" gets Trace because the longer
// prefix wins, whatever the order. Between equal names >= lets the later entry win.
Level Filter::level_for(std::string_view target) const {
  Level level = default_level;
  size_t best = 0;
  bool found = false;
  for (const auto& [module, module_level] : modules) {
    if (target.starts_with(module) && (!found || module.size() >= best)) {
      level = module_level;
      best = module.size();
      found = true;
    }
  }
  return level;
}

// An upper bound for the cheap first test: default Info with net at Trace gives Trace, and
// target_enabled then turns away debug records of other targets.
Level Filter::max_level() const {
  Level level = default_level;
  for (const auto& m : modules) level = std::max(level, m.second);
  return level;
}

bool install(Sink sink, Filter filter) {
  // Compiled before the lock is taken, so a bad pattern leaves the state untouched and logging
  // threads do not wait for the compilation.
  std::unique_ptr<const std::regex> pattern;
  if (filter.message_pattern) {
    try {
      pattern = std::make_unique<const std::regex>(*filter.message_pattern);
    } catch (const std::regex_error&) {
      return false;
    }
  }
  auto& s = state();
  std::unique_lock lock(s.mutex);
  if (s.installed) return false;
  s.installed = true;
  s.sink = std::move(sink);
  s.filter = std::move(filter);
  s.pattern = std::move(pattern);
  apply_levels(s);
  return true;
}

namespace detail {

bool target_enabled(Level level, std::string_view target) {
  if (!g_by_target.load(std::memory_order_relaxed)) return true;
  auto& s = state();
  std::shared_lock lock(s.mutex);
  // A capture may have begun after g_by_target was read; it takes all levels, so the filter must
  // not be asked.
  if (s.capture) return true;
  return static_cast<int>(level) <= static_cast<int>(s.filter.level_for(target));
}

void dispatch(Level level, std::string_view target, const char* file, unsigned line,
              fmt::string_view format, fmt::format_args args) {
  auto& s = state();
  // Held until the sink returns. Installing or ending a capture needs the lock exclusively, so it
  // waits for sink calls in progress.
  std::shared_lock lock(s.mutex);
  // The level check ran without this lock, so a capture may have ended since, with no sink
  // installed to take over.
  if (!s.capture && !s.sink) return;
  const std::string message = fmt::vformat(format, args);
  const Record record{level, target, file ? file : "", line, message};
  if (s.capture) {
    std::lock_guard capture_lock(s.capture_mutex);
    s.capture(record);
    return;
  }
  // The pattern is matched against the finished text, so a record it rejects has already paid for
  // formatting. Captured records never get here.
  if (s.pattern && !std::regex_search(message, *s.pattern)) return;
  s.sink(record);
}

}  // namespace detail

// ---- Content from peers ----

void BoundedText::append(std::string_view piece) {
  total_ += piece.size();
  if (head_.size() <= limit_) {
    head_.append(piece.substr(0, limit_ + 1 - head_.size()));
  }
}

std::string_view BoundedText::kept() const {
  return std::string_view(head_).substr(0, utf8_prefix_length(head_, limit_));
}

namespace {

fmt::format_context::iterator write_bounded(fmt::format_context::iterator out,
                                            std::string_view kept, uint64_t left_out) {
  out = std::copy(kept.begin(), kept.end(), out);
  if (left_out > 0) out = fmt::format_to(out, "... ({} bytes left out)", left_out);
  return out;
}

}  // namespace

ScopedCapture::ScopedCapture(Sink sink) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.capture = std::move(sink);
  apply_levels(s);
}

ScopedCapture::~ScopedCapture() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  // Once the exclusive lock is held no call of the captured sink is running, so whatever it refers
  // to may be destroyed after this.
  s.capture = nullptr;
  apply_levels(s);
}

// ---- Lines ----

Clock system_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

LocalTime system_local_time() {
  return [](std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
  };
}

namespace {

std::time_t to_time_t(std::chrono::system_clock::time_point when) {
  // Floor rather than truncation keeps times before 1970 in the right second: -0.5 s becomes -1,
  // not 0.
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count());
}

std::string file_stamp(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool same_day(const std::tm& a, const std::tm& b) {
  // Tests for a different day, not a later one, so a clock set back across midnight also causes a
  // rotation.
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

bool digits_at(std::string_view s, size_t pos, size_t count) {
  if (pos + count > s.size()) return false;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// "dddd-dd-dd_dd-dd-dd" at the start of s.
bool is_file_stamp(std::string_view s) {
  if (s.size() < 19) return false;
  for (size_t i = 0; i < 19; ++i) {
    const char c = s[i];
    // Builds the expected character for each position, where '0' stands for any digit. Values are
    // not range-checked, so month 99 passes.
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? '_' : i == 13 || i == 16 ? '-' : '0';
    if (want == '0' ? !(c >= '0' && c <= '9') : c != want) return false;
  }
  return true;
}

void complain(std::string_view what, const fs::path& path, int err) {
  // The logger cannot log its own trouble; standard error is all that is left.
  std::fprintf(stderr, "log: %.*s %s: %s\n", static_cast<int>(what.size()), what.data(),
               path.c_str(), std::strerror(err));
}

}  // namespace

std::string format_line(const Record& record, std::chrono::system_clock::time_point when,
                        const LocalTime& local_time) {
  const auto since = when.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
  const std::tm tm = local_time(static_cast<std::time_t>(secs.count()));
  // The sign is split off so that hours and minutes are both computed from a positive number:
  // -12600 s gives '-', 3 and 30, printed as "-03:30".
  long offset = tm.tm_gmtoff;
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}{:02}:{:02}] {} [{}:{}] {}\n",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     micros, sign, offset / 3600, offset % 3600 / 60, level_name(record.level),
                     record.file.empty() ? "<unnamed>" : record.file, record.line, record.message);
}

// Peels the name from the front: "app_r2024-05-03_07-08-09.restart-0001.log" loses "app_r", the
// 19-character stamp and the restart part, leaving ".log". "app_rCURRENT.log" fails at the stamp,
// which keeps the current file out of retention.
bool is_rotated_name(std::string_view name, std::string_view base, std::string_view suffix) {
  const std::string head = std::string(base) + "_r";
  if (!name.starts_with(head)) return false;
  name.remove_prefix(head.size());
  if (!is_file_stamp(name)) return false;
  name.remove_prefix(19);
  constexpr std::string_view kRestart = ".restart-";
  if (name.starts_with(kRestart)) {
    if (!digits_at(name, kRestart.size(), 4)) return false;
    name.remove_prefix(kRestart.size() + 4);
  }
  return name.size() == suffix.size() + 1 && name[0] == '.' && name.substr(1) == suffix;
}

// ---- Files ----

struct FileLogger::Impl {
  FileLogOptions opt;
  fs::path current;

  std::mutex file_mutex;  // guards fd and started
  int fd = -1;
  std::tm started{};  // local time at which the current file was started

  // Async mode: lines waiting for the writer thread.
  struct Pending {
    std::chrono::system_clock::time_point when;
    std::string line;
  };
  std::mutex queue_mutex;  // guards queue, busy and stopping
  std::condition_variable queue_changed;
  std::deque<Pending> queue;
  // True while the writer holds a line already taken off the queue but not yet written; without it
  // flush() could return too early.
  bool busy = false;
  bool stopping = false;
  std::thread writer;

  std::mutex cleanup_mutex;  // guards cleanup
  std::thread cleanup;

  fs::path rotated_path(const std::string& stamp, int restart) const {
    std::string name = opt.base_name + "_r" + stamp;
    if (restart > 0) name += fmt::format(".restart-{:04}", restart);
    return opt.directory / (name + "." + opt.suffix);
  }

  // Moves the current file to its rotated name without replacing another file.
  bool move_current(const std::string& stamp) {
    // The plain name is tried first, then .restart-0001 up to .restart-9999. Only a name clash
    // moves on to the next number; any other error ends the attempt.
    for (int restart = 0; restart <= 9999; ++restart) {
      const fs::path target = rotated_path(stamp, restart);
      const std::error_code ec = platform::rename_no_replace(current, target);
      if (!ec) return true;
      if (ec == std::errc::file_exists) continue;
      complain("cannot rotate", current, ec.value());
      return false;
    }
    complain("cannot rotate", current, EEXIST);
    return false;
  }

  bool open_current() {
    // O_APPEND matters when the old file could not be moved aside: new lines then follow its
    // contents instead of overwriting them.
    fd = ::open(current.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fd >= 0;
  }

  // The start stamp of a current file left by an earlier run: its first line's time when
  // it has one, else its modification time.
  std::string stamp_of_old_file() const {
    std::string head(32, '\0');
    const int in = ::open(current.c_str(), O_RDONLY | O_CLOEXEC);
    if (in >= 0) {
      const ssize_t n = ::read(in, head.data(), head.size());
      ::close(in);
      head.resize(n > 0 ? static_cast<size_t>(n) : 0);
      // Needs '[' plus 19 characters. A first line starting "[2024-05-03 07:08:09." yields
      // "2024-05-03_07-08-09"; anything of another shape falls through to the modification time.
      if (head.size() >= 20 && head[0] == '[') {
        std::string stamp = head.substr(1, 19);
        if (stamp[10] == ' ' && stamp[13] == ':' && stamp[16] == ':') {
          stamp[10] = '_';
          stamp[13] = '-';
          stamp[16] = '-';
          if (is_file_stamp(stamp)) return stamp;
        }
      }
    }
    struct stat st {};
    const std::time_t t = ::stat(current.c_str(), &st) == 0 ? st.st_mtime : to_time_t(opt.clock());
    return file_stamp(opt.local_time(t));
  }

  void start_cleanup() {
    std::lock_guard lock(cleanup_mutex);
    // Assigning to a std::thread that is still joinable would terminate the process, so the
    // previous run is awaited. The new thread gets copies of the options and takes no lock, so it
    // can be joined with mutexes held.
    if (cleanup.joinable()) cleanup.join();
    cleanup = std::thread(
        [dir = opt.directory, base = opt.base_name, suffix = opt.suffix, keep = opt.keep_rotated] {
          std::vector<std::string> names;
          std::error_code ec;
          for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (is_rotated_name(name, base, suffix)) names.push_back(std::move(name));
          }
          if (names.size() <= keep) return;
          // The stamps sort by time; a restart number sorts after the plain name it clashed with.
          std::sort(names.begin(), names.end());
          // With 33 names and keep at 31, indexes 0 and 1 are deleted, the two oldest. A file that
          // is already gone counts as deleted.
          for (size_t i = 0; i + keep < names.size(); ++i) {
            if (::unlink((dir / names[i]).c_str()) != 0 && errno != ENOENT) {
              complain("cannot delete", dir / names[i], errno);
            }
          }
        });
  }

  // REQUIRES: file_mutex held.
  void rotate_if_needed(std::chrono::system_clock::time_point when) {
    // Rotation happens with the first line of a new day, not at midnight. A file started
    // 2024-05-03 07:08:09 is renamed with that stamp when a line of 2024-05-04 arrives.
    const std::tm now = opt.local_time(to_time_t(when));
    if (same_day(now, started)) return;
    ::close(fd);
    const bool moved = move_current(file_stamp(started));
    if (!open_current()) {
      complain("cannot open", current, errno);
      fd = -1;
    }
    // Updated even if the rename failed, so the next attempt comes with the next change of day and
    // not with each line.
    started = now;
    if (moved) start_cleanup();
  }

  void write_line(std::chrono::system_clock::time_point when, std::string_view line) {
    std::lock_guard lock(file_mutex);
    rotate_if_needed(when);
    // Retries an open that failed during an earlier rotation; while it keeps failing, lines are
    // dropped.
    if (fd < 0 && !open_current()) return;
    size_t done = 0;
    while (done < line.size()) {
      // write() may take only part of the line, so the loop continues from `done`. An interrupted
      // call is repeated; any other failure gives up the rest of the line.
      const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void run_writer() {
    std::unique_lock lock(queue_mutex);
    for (;;) {
      queue_changed.wait(lock, [&] { return stopping || !queue.empty(); });
      // Reached with an empty queue only when stopping is set, so lines queued before shutdown are
      // still written.
      if (queue.empty()) return;
      Pending next = std::move(queue.front());
      queue.pop_front();
      // Set before the lock is released, so that no thread can see an empty queue and an idle
      // writer while this line is pending.
      busy = true;
      queue_changed.notify_all();
      // The file is written without the queue lock, so other threads can go on queueing during
      // slow output.
      lock.unlock();
      write_line(next.when, next.line);
      lock.lock();
      busy = false;
      queue_changed.notify_all();
    }
  }
};

FileLogger::FileLogger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<FileLogger> FileLogger::open(FileLogOptions options, std::error_code* error) {
  auto impl = std::make_unique<Impl>();
  impl->opt = std::move(options);
  auto& opt = impl->opt;
  std::error_code ec;
  fs::create_directories(opt.directory, ec);
  if (!ec && !fs::is_directory(opt.directory, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) {
    if (error) *error = ec;
    return nullptr;
  }
  impl->current = opt.directory / (opt.base_name + "_rCURRENT." + opt.suffix);
  bool moved = false;
  // The old file must be moved before open_current(), which would otherwise reopen it and append
  // to it.
  if (fs::exists(impl->current, ec)) moved = impl->move_current(impl->stamp_of_old_file());
  if (!impl->open_current()) {
    if (error) *error = std::error_code(errno, std::system_category());
    return nullptr;
  }
  impl->started = opt.local_time(to_time_t(opt.clock()));
  if (moved) impl->start_cleanup();
  // The raw pointer stays valid: moving the unique_ptr does not move the Impl, and the destructor
  // joins this thread before the Impl goes.
  if (opt.async) impl->writer = std::thread([p = impl.get()] { p->run_writer(); });
  return std::unique_ptr<FileLogger>(new FileLogger(std::move(impl)));
}

FileLogger::~FileLogger() {
  if (impl_->writer.joinable()) {
    {
      // Setting the flag under the mutex keeps the writer from missing it between testing its
      // condition and going to sleep.
      std::lock_guard lock(impl_->queue_mutex);
      impl_->stopping = true;
    }
    impl_->queue_changed.notify_all();
    // Joined before the clean-up thread, because the last queued lines may still rotate the file
    // and start one.
    impl_->writer.join();
  }
  {
    std::lock_guard lock(impl_->cleanup_mutex);
    if (impl_->cleanup.joinable()) impl_->cleanup.join();
  }
  if (impl_->fd >= 0) ::close(impl_->fd);
}

void FileLogger::write(const Record& record) {
  // Taken at the call, so a line that waits in the queue keeps the time of its event and rotates
  // by that time.
  const auto when = impl_->opt.clock();
  std::string line = format_line(record, when, impl_->opt.local_time);
  if (!impl_->writer.joinable()) {
    impl_->write_line(when, line);
    return;
  }
  std::unique_lock lock(impl_->queue_mutex);
  impl_->queue_changed.wait(lock, [&] { return impl_->queue.size() < impl_->opt.queue_capacity; });
  impl_->queue.push_back({when, std::move(line)});
  // Writer, blocked callers and flush() share one condition variable, so waking a single thread
  // could pick one that cannot proceed.
  impl_->queue_changed.notify_all();
}

void FileLogger::flush() {
  if (impl_->writer.joinable()) {
    std::unique_lock lock(impl_->queue_mutex);
    // Waits for a moment when the queue is empty and the writer idle, so lines other threads add
    // meanwhile can prolong it.
    impl_->queue_changed.wait(lock, [&] { return impl_->queue.empty() && !impl_->busy; });
  }
  std::lock_guard lock(impl_->cleanup_mutex);
  if (impl_->cleanup.joinable()) impl_->cleanup.join();
}

fs::path FileLogger::current_path() const {
  return impl_->current;
}

}  // namespace zel_common::log

fmt::format_context::iterator fmt::formatter<zel_common::log::Bounded>::format(
    const zel_common::log::Bounded& b, fmt::format_context& ctx) const {
  const std::string_view kept = b.text.substr(0, zel_common::utf8_prefix_length(b.text, b.limit));
  return zel_common::log::write_bounded(ctx.out(), kept, b.text.size() - kept.size());
}

fmt::format_context::iterator fmt::formatter<zel_common::log::BoundedText>::format(
    const zel_common::log::BoundedText& b, fmt::format_context& ctx) const {
  return zel_common::log::write_bounded(ctx.out(), b.kept(), b.left_out());
}
