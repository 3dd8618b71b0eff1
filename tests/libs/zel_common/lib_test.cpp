#include "libs/zel_common/src/lib.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tests/test_support.h"

namespace zel_common {
namespace {

namespace fs = std::filesystem;
using log::Level;
using quorvane::testing::read_file;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;

TEST(ParseLogLevel, NamesInAnyCase) {
  struct Case {
    const char* word;
    std::optional<Level> level;
  };
  // Case is ignored but the word must match as a whole: a longer word, an empty one or a leading
  // space gives an error. Trimming is therefore up to the caller, as parse_log_spec does with its
  // items.
  const Case kCases[] = {
      {"off", Level::Off},       {"ERROR", Level::Error}, {"Warn", Level::Warn},
      {"info", Level::Info},     {"dEbUg", Level::Debug}, {"trace", Level::Trace},
      {"warning", std::nullopt}, {"", std::nullopt},      {" info", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.word);
    const auto r = parse_log_level(c.word);
    if (c.level) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.level);
    } else {
      ASSERT_FALSE(r);
      // The message repeats the word exactly as it was passed in, spaces included.
      EXPECT_EQ(r.error(), std::string("unknown level filter: ") + c.word);
    }
  }
}

TEST(ParseLogSpec, Grammar) {
  using Modules = std::vector<std::pair<std::string, Level>>;
  struct Case {
    const char* spec;
    bool ok;
    Level default_level;
    Modules modules;
    std::optional<std::string> pattern;
  };
  // Items are trimmed and blank ones skipped, and the last bare level wins: " info , ,trace," ends
  // as Trace. A bare word that is no level, such as libquorvane, names a module at Trace. Text
  // after a slash is the message pattern, so "debug/" gives an empty pattern, which differs from
  // having none.
  const Case kCases[] = {
      {"", true, Level::Debug, {}, {}},
      {"warn", true, Level::Warn, {}, {}},
      {"INFO", true, Level::Info, {}, {}},
      {"off", true, Level::Off, {}, {}},
      {" info , ,trace,", true, Level::Trace, {}, {}},
      {"info,zel_common::config=trace",
       true,
       Level::Info,
       {{"zel_common::config", Level::Trace}},
       {}},
      {"zel_common::config=trace", true, Level::Debug, {{"zel_common::config", Level::Trace}}, {}},
      {"libquorvane", true, Level::Debug, {{"libquorvane", Level::Trace}}, {}},
      {"a=WARN,b=off,error", true, Level::Error, {{"a", Level::Warn}, {"b", Level::Off}}, {}},
      {"warn/Failed.*config", true, Level::Warn, {}, "Failed.*config"},
      {"/^x", true, Level::Debug, {}, "^x"},
      {"debug/", true, Level::Debug, {}, ""},
      // Errors: the whole text is rejected.
      {"warn,foo bar", false, Level::Warn, {}, {}},
      {"a=b=c", false, Level::Debug, {}, {}},
      {"=info", false, Level::Debug, {}, {}},
      {"x=verbose", false, Level::Debug, {}, {}},
      {"x=", false, Level::Debug, {}, {}},
      {"info/a/b", false, Level::Info, {}, {}},
      {"info/[", false, Level::Info, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.spec);
    const LogSpec spec = parse_log_spec(c.spec);
    EXPECT_EQ(spec.errors.empty(), c.ok);
    // For a rejected spec just the presence of errors is checked; the level and modules in those
    // rows are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(spec.filter.default_level, c.default_level);
    EXPECT_EQ(spec.filter.modules, c.modules);
    EXPECT_EQ(spec.filter.message_pattern, c.pattern);
  }
  EXPECT_EQ(parse_log_spec("x=verbose").errors,
            std::vector<std::string>{"unknown level filter: verbose"});
}

TEST(ProgramBaseName, IsTheFileNameWithoutExtension) {
  EXPECT_EQ(program_base_name(), "zel_common_tests");
}

// init_log installs the one process-wide logger, so each case runs in a child process.
class InitLogTest : public ::testing::Test {
 protected:
  fs::path log_dir() const { return home.path() / "Library" / "Logs" / "Quorvane" / "service"; }
  fs::path current() const { return log_dir() / "zel_common_tests_rCURRENT.log"; }

  // Runs `body` in a child with HOME set to the temporary home; the child exits with 0 when
  // everything it checked held, else prints what failed.
  template <typename Body>
  void in_child(const std::optional<std::string>& spec, Body body) {
    // The statement runs in a child process, so variables it changes stay unchanged in the parent.
    // Leaving through _Exit skips exit handlers and static destructors; a body that relies on them
    // must call std::exit itself.
    EXPECT_EXIT(
        {
          ::setenv("HOME", home.path().c_str(), 1);
          if (spec) {
            ::setenv(kLogSpecEnv, spec->c_str(), 1);
          } else {
            ::unsetenv(kLogSpecEnv);
          }
          std::_Exit(body() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(current()));
    // Cuts after the last "] " in the line, which drops the time, level and source position. A
    // test message that contained "] " itself would be cut short.
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.rfind("] ") + 2));
    return out;
  }

  TempDir home;
};

TEST_F(InitLogTest, LevelsFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> spec;
    std::vector<std::string> written;
  };
  // In the last row config debug is below info, ipc warn is switched off by its module, and config
  // error passes both the level and the pattern that wants error at the end. The rows with a bad
  // item or a stray byte expect the same lines as the unset one.
  const Case kCases[] = {
      {"unset: debug", std::nullopt, {"config error", "config debug", "ipc warn", "ipc debug"}},
      {"warn", "warn", {"config error", "ipc warn"}},
      {"a bad item rejects it all",
       "warn,foo bar",
       {"config error", "config debug", "ipc warn", "ipc debug"}},
      {"not UTF-8", "warn\xff", {"config error", "config debug", "ipc warn", "ipc debug"}},
      {"one module at trace",
       "zel_common::config=trace",
       {"config error", "config debug", "config trace", "ipc warn", "ipc debug"}},
      {"module off, pattern", "info,libquorvane=off/error$", {"config error"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's log, so that the current file holds lines from this child alone.
    fs::remove_all(log_dir());
    in_child(c.spec, [] {
      // The handle is kept in a variable until the body returns, so it outlives the log calls
      // below.
      auto handle = init_log(false, "service");
      if (!handle) return false;
      LOG_ERROR("zel_common::config", "config error");
      LOG_DEBUG("zel_common::config", "config debug");
      LOG_TRACE("zel_common::config", "config trace");
      LOG_WARN("libquorvane::ipc", "ipc warn");
      LOG_DEBUG("libquorvane::ipc", "ipc debug");
      LOG_TRACE("libquorvane::ipc", "ipc trace");
      return true;
    });
    EXPECT_EQ(messages(), c.written);
  }
}

TEST_F(InitLogTest, RunsOnceAndKeepsLoggingAfterTheHandleIsReleased) {
  for (const bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "direct");
    fs::remove_all(log_dir());
    in_child(std::nullopt, [async] {
      // The fork of a process whose threads it lacks cannot check for leaks (it would miss
      // what their stacks hold): it ends after the log's flush at exit, before that check.
      std::atexit([] { std::_Exit(0); });
      if (!init_log(async, "service")) return false;  // the handle is released at once
      if (init_log(async, "service") || init_log(!async, "other")) return false;
      for (int i = 0; i < 500; ++i) LOG_INFO("libquorvane::server", "line {}", i);
      std::exit(0);  // the async writer drains its queue at exit
    });
    const auto written = messages();
    ASSERT_EQ(written.size(), 500u);
    EXPECT_EQ(written.back(), "line 499");
    EXPECT_FALSE(fs::exists(home.path() / "Library" / "Logs" / "Quorvane" / "other"));
  }
}

TEST_F(InitLogTest, LineNamesTheSourceFile) {
  in_child(std::nullopt, [] {
    auto handle = init_log(false, "service");
    LOG_INFO("zel_common::config", "Username: {}", "someone");
    return handle.has_value();
  });
  const std::string text = read_file(current());
  // The path is relative to the source tree, not the absolute path a build may hand to the
  // compiler.
  EXPECT_NE(text.find("] INFO [tests/libs/zel_common/lib_test.cpp:"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("] Username: someone\n")) << text;
}

TEST_F(InitLogTest, StartFailureGivesNoHandle) {
  fs::create_directories(log_dir().parent_path());
  // A plain file occupies the directory's path, so the logger cannot create its directory there.
  write_file(log_dir(), "a file where the directory belongs");
  in_child(std::nullopt, [] {
    if (init_log(false, "service")) return false;
    // Logging after a failed start must be harmless: the child still has to exit with 0, and the
    // blocking file must keep its content.
    LOG_ERROR("zel_common::config", "goes nowhere");
    return true;
  });
  EXPECT_EQ(read_file(log_dir()), "a file where the directory belongs");
}

}  // namespace
}  // namespace zel_common
