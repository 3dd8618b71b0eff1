#include "libs/zel_common/src/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/test_support.h"

// Counts how often it is formatted.
struct Probe {
  // Points at a counter owned by the test, which must outlive the log call.
  int* count;
};

template <>
struct fmt::formatter<Probe> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const Probe& p, fmt::format_context& ctx) const {
    // The formatter is const, so the count goes through the pointer and changes the test's own
    // variable.
    ++*p.count;
    return fmt::format_to(ctx.out(), "probe");
  }
};

namespace zel_common::log {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::read_file;
using quorvane::testing::ScopedEnv;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;
using std::chrono::system_clock;

// A zone with a fixed offset from UTC, so that tests need no time-zone database.
LocalTime fixed_zone(long offset_seconds) {
  return [offset_seconds](std::time_t t) {
    // Shifts the moment first and then splits it as if it were UTC, which yields the local fields.
    // 16:45 UTC with 19800 seconds becomes 22:15.
    const std::time_t shifted = t + offset_seconds;
    std::tm tm{};
    ::gmtime_r(&shifted, &tm);
    // gmtime_r reports an offset of 0, so the real one is filled in for the line's +hh:mm part.
    tm.tm_gmtoff = offset_seconds;
    return tm;
  };
}

// The UTC moment of a local time in a fixed zone.
system_clock::time_point at(int y, int mo, int d, int h, int mi, int s, long offset_seconds = 0,
                            int micros = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, and taking the offset away gives the true moment: 10:00 at
  // +3600 is 09:00 UTC.
  const std::time_t utc = ::timegm(&tm) - offset_seconds;
  return system_clock::from_time_t(utc) + std::chrono::microseconds(micros);
}

// A clock the test moves by hand; read from the logger's threads too.
class FakeClock {
 public:
  explicit FakeClock(system_clock::time_point t) : now_(t) {}
  void set(system_clock::time_point t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  Clock clock() {
    // The returned function refers to this object, so the FakeClock must outlive the logger that
    // holds it.
    return [this] {
      std::lock_guard lock(mutex_);
      return now_;
    };
  }

 private:
  std::mutex mutex_;
  system_clock::time_point now_;
};

Record record(std::string_view message, Level level = Level::Info) {
  return Record{level, "zel_common::config", "libs/zel_common/src/config/config.cpp", 42, message};
}

std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(file));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(LogLine, ExactForm) {
  struct Case {
    const char* name;
    Record record;
    system_clock::time_point when;
    LocalTime zone;
    const char* line;
  };
  const Case kCases[] = {
      {"east of UTC, half hour", record("hello"), at(2026, 12, 21, 16, 45, 3, 0, 123456),
       fixed_zone(5 * 3600 + 1800),
       "[2026-12-21 22:15:03.123456 +05:30] INFO [libs/zel_common/src/config/config.cpp:42] hello\n"},
      {"west of UTC, across the day", Record{Level::Error, "t", "src/a.cpp", 7, "x y"},
       at(2027, 1, 1, 1, 0, 0, 0, 5), fixed_zone(-3 * 3600),
       "[2026-12-31 22:00:00.000005 -03:00] ERROR [src/a.cpp:7] x y\n"},
      {"UTC, no source", Record{Level::Trace, "t", "", 0, ""}, at(2026, 6, 1, 0, 0, 0),
       fixed_zone(0), "[2026-06-01 00:00:00.000000 +00:00] TRACE [<unnamed>:0] \n"},
      {"every level name", Record{Level::Warn, "t", "f", 1, "w"}, at(2026, 6, 1, 0, 0, 0),
       fixed_zone(0), "[2026-06-01 00:00:00.000000 +00:00] WARN [f:1] w\n"},
      {"debug", Record{Level::Debug, "t", "f", 1, "d"}, at(2026, 6, 1, 0, 0, 0), fixed_zone(0),
       "[2026-06-01 00:00:00.000000 +00:00] DEBUG [f:1] d\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_line(c.record, c.when, c.zone), c.line);
  }
}

TEST(LogLine, UsesTheProcessTimeZone) {
  ScopedEnv tz("TZ", "QRV-05:45");
  ::tzset();
  const std::string line =
      format_line(record("m"), at(2026, 12, 21, 12, 0, 0, 0, 999999), system_local_time());
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(line,
            "[2026-12-21 17:45:00.999999 +05:45] INFO [libs/zel_common/src/config/config.cpp:42] m\n");
}

TEST(RotatedNames, OnlyOurOwnNamingCounts) {
  struct Case {
    const char* name;
    bool rotated;
  };
  // The time stamp has to be complete, the restart number needs its four digits and nothing may
  // follow the extension. Clean-up depends on this check, so a name accepted too freely could cost
  // a foreign file.
  const Case kCases[] = {
      {"svc_r2026-12-21_16-45-03.log", true},
      {"svc_r2026-12-21_16-45-03.restart-0001.log", true},
      {"svc_rCURRENT.log", false},
      {"svc_r2026-12-21.log", false},
      {"svc_r2026-12-21_16-45-03.txt", false},
      {"svc_r2026-12-21_16-45-03.log.gz", false},
      {"svc_r2026-12-21_16-45-03.restart-01.log", false},
      {"other_r2026-12-21_16-45-03.log", false},
      {"svc2_r2026-12-21_16-45-03.log", false},
      {"svc_r2026-12-21 16-45-03.log", false},
      {"notes.log", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_rotated_name(c.name, "svc", "log"), c.rotated);
  }
}

// The parameter is true for the async mode and false for direct writing.
class FileLoggerTest : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr long kZone = 3600;  // +01:00

  std::unique_ptr<FileLogger> open() {
    FileLogOptions o;
    o.directory = dir.path() / "logs" / "service";
    o.base_name = "svc";
    o.async = GetParam();
    o.clock = clock.clock();
    o.local_time = fixed_zone(kZone);
    std::error_code ec;
    // The directory does not exist yet in tests that don't create it, so open must make the
    // missing levels itself.
    auto logger = FileLogger::open(std::move(o), &ec);
    EXPECT_TRUE(logger) << ec.message();
    return logger;
  }
  fs::path logs() const { return dir.path() / "logs" / "service"; }

  TempDir dir;
  // A fixture member, so it is destroyed after the logger a test holds in a local variable. It
  // starts at 10:00, the time that later appears in the first rotated name.
  FakeClock clock{at(2026, 12, 20, 10, 0, 0, kZone)};
};

TEST_P(FileLoggerTest, RotatesWhenTheLocalDayChanges) {
  auto logger = open();
  ASSERT_TRUE(logger);
  EXPECT_EQ(logger->current_path(), logs() / "svc_rCURRENT.log");
  clock.set(at(2026, 12, 20, 23, 59, 0, kZone));
  logger->write(record("before midnight"));
  clock.set(at(2026, 12, 21, 0, 1, 0, kZone));
  logger->write(record("after midnight"));
  logger->flush();
  EXPECT_EQ(file_names(logs()),
            (std::vector<std::string>{"svc_r2026-12-20_10-00-00.log", "svc_rCURRENT.log"}));
  EXPECT_EQ(read_file(logs() / "svc_r2026-12-20_10-00-00.log"),
            "[2026-12-20 23:59:00.000000 +01:00] INFO [libs/zel_common/src/config/config.cpp:42] "
            "before midnight\n");
  EXPECT_EQ(read_file(logs() / "svc_rCURRENT.log"),
            "[2026-12-21 00:01:00.000000 +01:00] INFO [libs/zel_common/src/config/config.cpp:42] "
            "after midnight\n");
  // The new file's start time names it at the next rotation.
  clock.set(at(2026, 12, 22, 8, 0, 0, kZone));
  logger->write(record("next day"));
  logger->flush();
  EXPECT_TRUE(fs::exists(logs() / "svc_r2026-12-21_00-01-00.log"));
}

TEST_P(FileLoggerTest, ClashingRotatedNameGetsARestartNumber) {
  fs::create_directories(logs());
  // The plain name and restart 0001 are both taken, so the rotation has to go on to 0002 and leave
  // the two older files untouched.
  write_file(logs() / "svc_r2026-12-20_10-00-00.log", "earlier run\n");
  write_file(logs() / "svc_r2026-12-20_10-00-00.restart-0001.log", "and another\n");
  auto logger = open();
  ASSERT_TRUE(logger);
  logger->write(record("a"));
  clock.set(at(2026, 12, 21, 0, 0, 0, kZone));
  logger->write(record("b"));
  logger->flush();
  EXPECT_EQ(read_file(logs() / "svc_r2026-12-20_10-00-00.log"), "earlier run\n");
  EXPECT_EQ(lines_of(logs() / "svc_r2026-12-20_10-00-00.restart-0002.log").size(), 1u);
}

TEST_P(FileLoggerTest, OldCurrentFileIsMovedAsideAtStart) {
  struct Case {
    const char* name;
    std::string content;
    const char* rotated;
  };
  // A valid time stamp in the first line takes precedence over the modification time, which is the
  // same for both rows.
  const Case kCases[] = {
      {"named by its first line", "[2026-11-02 03:04:05.000001 +01:00] INFO [x:1] old\nmore\n",
       "svc_r2026-11-02_03-04-05.log"},
      // 2026-12-01 12:00:00 UTC is 13:00:00 at +01:00.
      {"named by its modification time", "not a log line\n", "svc_r2026-12-01_13-00-00.log"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs());
    fs::create_directories(logs());
    const fs::path current = logs() / "svc_rCURRENT.log";
    write_file(current, c.content);
    const timespec times[2] = {{1796126400, 0}, {1796126400, 0}};  // 2026-12-01 12:00:00 UTC
    // Set after the file is written, since writing would update the time again. The second entry
    // of the array is the modification time.
    ASSERT_EQ(::utimensat(AT_FDCWD, current.c_str(), times, 0), 0);
    auto logger = open();
    ASSERT_TRUE(logger);
    logger->write(record("fresh"));
    logger->flush();
    EXPECT_EQ(read_file(logs() / c.rotated), c.content);
    EXPECT_EQ(lines_of(current).size(), 1u);
  }
}

TEST_P(FileLoggerTest, KeepsThe31NewestRotatedFilesOfItsOwnNaming) {
  fs::create_directories(logs());
  std::vector<std::string> rotated;
  // 31 October files plus the two of 1 November make 33, stored from oldest to newest; the check
  // at the end relies on that order.
  for (int day = 1; day <= 31; ++day) {
    rotated.push_back(fmt::format("svc_r2026-10-{:02}_09-00-00.log", day));
  }
  rotated.push_back("svc_r2026-11-01_09-00-00.restart-0001.log");
  rotated.push_back("svc_r2026-11-01_09-00-00.log");  // sorts before its restart twin
  const std::vector<std::string> foreign = {"other_r2020-01-01_00-00-00.log",
                                            "svc_r2020-01-01_00-00-00.txt", "svc_r2020-01-01.log",
                                            "notes.log", "svc_r2020-01-01_00-00-00.restart-1.log"};
  for (const auto& n : rotated) write_file(logs() / n, n);
  for (const auto& n : foreign) write_file(logs() / n, n);
  // Start-up with no old current file rotates nothing and deletes nothing.
  auto logger = open();
  ASSERT_TRUE(logger);
  logger->flush();
  // 33 rotated files, 5 foreign ones and the new current file: 39 in total.
  EXPECT_EQ(file_names(logs()).size(), rotated.size() + foreign.size() + 1);
  // One rotation: 34 rotated files, of which the 31 newest stay.
  clock.set(at(2026, 12, 21, 0, 0, 0, kZone));
  logger->write(record("x"));
  logger->flush();
  std::vector<std::string> expected = {"svc_r2026-12-20_10-00-00.log", "svc_rCURRENT.log"};
  // Of 34 rotated files 3 must go, so the first three, 1 to 3 October, are left out of the
  // expected names.
  for (size_t i = 3; i < rotated.size(); ++i) expected.push_back(rotated[i]);
  // The foreign files stay although their names carry older dates, since they don't match the
  // logger's own pattern.
  expected.insert(expected.end(), foreign.begin(), foreign.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(file_names(logs()), expected);
}

TEST_P(FileLoggerTest, LinesFromManyThreadsStayWhole) {
  auto logger = open();
  ASSERT_TRUE(logger);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop counter t is captured by value; by reference the threads would see it change or
    // read it after the loop ended.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string m = fmt::format("thread {} line {} {}", t, i, std::string(100, 'x'));
        logger->write(record(m));
      }
    });
  }
  // The threads use the logger by reference, so they must be joined before it is destroyed.
  for (auto& th : threads) th.join();
  logger.reset();  // also drains the queue in async mode
  const auto lines = lines_of(logs() / "svc_rCURRENT.log");
  // 8 threads with 300 lines give 2400; a lost line or a split one changes the count.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex form(
      R"(\[2026-12-20 10:00:00\.000000 \+01:00\] INFO \[[^\]]+:42\] thread \d line \d+ x{100})");
  // The pattern covers the whole line, so two messages mixed into one would fail even if the count
  // were right.
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, form)) << l;
}

TEST_P(FileLoggerTest, StartFailsWhenTheDirectoryIsAFile) {
  fs::create_directories(logs().parent_path());
  write_file(logs(), "in the way");
  FileLogOptions o;
  o.directory = logs();
  o.base_name = "svc";
  o.async = GetParam();
  std::error_code ec;
  // Failure shows in two ways that must agree: no logger is returned and the error code is set.
  EXPECT_EQ(FileLogger::open(std::move(o), &ec), nullptr);
  EXPECT_TRUE(ec);
}

INSTANTIATE_TEST_SUITE_P(Modes, FileLoggerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Async" : "Direct"; });

TEST(LogFilter, LongestModulePathWins) {
  Filter f;
  f.default_level = Level::Info;
  f.modules = {{"zel_common", Level::Warn},
               {"zel_common::config", Level::Trace},
               {"libquorvane::ipc", Level::Off}};
  struct Case {
    const char* target;
    Level level;
  };
  // Modules match as plain text prefixes, not at :: borders, so zel_common::configx also gets
  // Trace. Where two entries fit, the longer one decides: zel_common::config beats zel_common. A
  // target without a match takes the default level.
  const Case kCases[] = {
      {"zel_common::config", Level::Trace},
      {"zel_common::configx", Level::Trace},
      {"zel_common::tcp", Level::Warn},
      {"zel_common", Level::Warn},
      {"libquorvane::ipc::server", Level::Off},
      {"libquorvane", Level::Info},
      {"", Level::Info},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(f.level_for(c.target), c.level);
  }
  // The highest level over the default and the modules, here Trace from zel_common::config.
  EXPECT_EQ(f.max_level(), Level::Trace);
}

TEST(ScopedCapture, SeesEveryRecordAndFormatsOnlyThen) {
  int formatted = 0;
  std::vector<std::string> seen;
  {
    // The message is copied into a string, so the list does not depend on the record after the
    // callback returns.
    ScopedCapture capture([&](const Record& r) { seen.push_back(std::string(r.message)); });
    LOG_TRACE("any::target", "t {}", Probe{&formatted});
    LOG_ERROR("other", "e {}", 2);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"t probe", "e 2"}));
  // The probe was formatted once, for the one record that used it while the capture was in place.
  EXPECT_EQ(formatted, 1);
  // Without a sink a record is never formatted.
  LOG_ERROR("any::target", "{}", Probe{&formatted});
  EXPECT_EQ(formatted, 1);
}

TEST(ScopedCapture, ToleratedFailureNamesItsOrigin) {
  std::vector<std::string> seen;
  std::vector<Level> levels;
  {
    ScopedCapture capture([&](const Record& r) {
      seen.push_back(std::string(r.message));
      levels.push_back(r.level);
    });
    LOG_TOLERATED("libquorvane::ipc", "Io(\"broken pipe\")");
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(levels[0], Level::Debug);
  // The origin is appended to the message as target, file, line and column; the pattern leaves the
  // two numbers open so that edits above don't break the test.
  EXPECT_TRUE(std::regex_match(
      seen[0],
      std::regex(
          R"(Io\("broken pipe"\), libquorvane::ipc:tests/libs/zel_common/logger_test\.cpp:\d+:\d+)")))
      << seen[0];
}

TEST(BoundedContent, CutsAtTheLimitBetweenCharactersAndCountsTheRest) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::string shown;
  };
  const Case kCases[] = {
      {"empty", "", 4, ""},
      {"shorter", "abc", 4, "abc"},
      {"exactly the limit", "abcd", 4, "abcd"},
      {"longer", "abcdef", 4, "abcd... (2 bytes left out)"},
      {"two-byte character across the cut", "abc\xC3\xA9z", 4, "abc... (3 bytes left out)"},
      {"two-byte character ending at the cut", "ab\xC3\xA9z", 4,
       "ab\xC3\xA9... (1 bytes left out)"},
      {"three-byte character across the cut", "a\xE2\x9C\x93z", 2, "a... (4 bytes left out)"},
      {"four-byte character across the cut", "\xF0\x9F\x98\x80z", 3, "... (5 bytes left out)"},
      // Not UTF-8: the cut moves back three bytes at most.
      {"continuation bytes only", std::string(6, '\x80'), 4, "\x80... (5 bytes left out)"},
      {"limit zero", "ab", 0, "... (2 bytes left out)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fmt::format("{}", bounded(c.text, c.limit)), c.shown);
    // Given in pieces of any size, the text is cut the same way.
    for (size_t piece = 1; piece <= c.text.size(); ++piece) {
      BoundedText b(c.limit);
      for (size_t i = 0; i < c.text.size(); i += piece) {
        b.append(std::string_view(c.text).substr(i, piece));
      }
      EXPECT_EQ(fmt::format("{}", b), c.shown) << "pieces of " << piece;
      EXPECT_EQ(b.kept().size() + b.left_out(), c.text.size());
    }
  }
}

TEST(BoundedContent, LineKeepsItsTextAndLevel) {
  std::vector<Level> levels;
  std::vector<std::string> messages;
  {
    ScopedCapture capture([&](const Record& r) {
      levels.push_back(r.level);
      messages.emplace_back(r.message);
    });
    LOG_WARN("any::target", "got {} from {}", bounded(std::string(10000, 'x')), bounded("peer"));
  }
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(levels[0], Level::Warn);
  EXPECT_EQ(messages[0],
            "got " + std::string(kLoggedContentLimit, 'x') + "... (5904 bytes left out) from peer");
}

}  // namespace
}  // namespace zel_common::log
