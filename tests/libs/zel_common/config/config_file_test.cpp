#include "libs/zel_common/src/config/config_file.h"
#include "libs/zel_common/src/text/utf8.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <regex>

#include "tests/test_support.h"

namespace zel_common::config {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::LogCapture;
using quorvane::testing::read_file;
using quorvane::testing::SleepingChild;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;

// A record with lenient fields and one strict field, read the way the real records are.
struct Sample {
  std::string name;
  int64_t count = 0;
  bool flag = false;
  std::vector<std::string> tags;
  int64_t strict = 0;
  bool operator==(const Sample&) const = default;
};

void PrintTo(const Sample& s, std::ostream* os) {
  *os << "{name=" << s.name << " count=" << s.count << " flag=" << s.flag
      << " tags=" << s.tags.size() << " strict=" << s.strict << "}";
}

tl::expected<Sample, ConfigStoreError> read_sample(const toml::table& t) {
  Sample s;
  if (auto v = t["name"].value_exact<std::string>()) s.name = *v;
  if (auto v = t["count"].value_exact<int64_t>()) s.count = *v;
  if (auto v = t["flag"].value_exact<bool>()) s.flag = *v;
  if (const auto* arr = t["tags"].as_array()) {
    std::vector<std::string> tags;
    bool ok = true;
    for (const auto& e : *arr) {
      if (auto v = e.value_exact<std::string>()) {
        tags.push_back(*v);
      } else {
        ok = false;
      }
    }
    if (ok) s.tags = std::move(tags);
  }
  if (const auto* node = t.get("strict")) {
    auto v = node->value_exact<int64_t>();
    if (!v) return tl::unexpected(ConfigStoreError::bad_toml_data("strict: not an integer"));
    s.strict = *v;
  }
  return s;
}

Sample load(const fs::path& path) {
  return load_config_file<Sample>(path, RecordReader<Sample>(read_sample));
}

std::string load_failure(const fs::path& path, const char* text) {
  return "Failed to load config '" + path.string() + "': " + text;
}

mode_t file_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(LoadConfigFile, ReadsLeniently) {
  const Sample full{"dev", 7, true, {"a", "b"}, 3};
  struct Case {
    const char* name;
    std::string content;
    Sample expected;
    const char* error;  // text in the failure log; nullptr when none is expected
  };
  const Case kCases[] = {
      {"all fields", "name = 'dev'\ncount = 7\nflag = true\ntags = ['a', 'b']\nstrict = 3\n", full,
       nullptr},
      {"byte order mark",
       "\xEF\xBB\xBFname = 'dev'\ncount = 7\nflag = true\ntags = ['a', 'b']\nstrict = 3\n", full,
       nullptr},
      {"only unknown keys", "other = 1\n[table]\nx = 'y'\n", Sample{}, nullptr},
      {"unknown keys beside known ones", "zzz = [1, 'mixed']\nname = 'dev'\n[unknown]\na = 1\n",
       Sample{"dev", 0, false, {}, 0}, nullptr},
      {"empty file", "", Sample{}, nullptr},
      {"wrong types keep defaults",
       "name = 5\ncount = 'seven'\nflag = 1\ntags = ['a', 2]\nstrict = 3\n",
       Sample{"", 0, false, {}, 3}, nullptr},
      {"table where a value is expected", "count = 7\n[name]\nx = 1\n", Sample{"", 7, false, {}, 0},
       nullptr},
      {"known key twice", "name = 'a'\nname = 'b'\n", Sample{}, "Bad TOML data"},
      {"unknown key twice", "x = 1\nx = 1\n", Sample{}, "Bad TOML data"},
      {"not TOML", "name = \n", Sample{}, "Bad TOML data"},
      {"strict field of the wrong type", "name = 'dev'\nstrict = 'three'\n", Sample{},
       "Bad TOML data"},
      {"not UTF-8", "name = 'd\xff'\n", Sample{}, "Failed to read configuration file"},
      {"not UTF-8 in a comment", "# \xc3\x28\nname = 'dev'\n", Sample{},
       "Failed to read configuration file"},
      {"byte order mark twice", "\xEF\xBB\xBF\xEF\xBB\xBFname = 'dev'\n", Sample{},
       "Bad TOML data"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "Q2.toml";
    write_file(path, c.content);
    LogCapture log;
    EXPECT_EQ(load(path), c.expected);
    if (c.error) {
      EXPECT_TRUE(log.contains(load_failure(path, c.error)));
      // The file itself is left alone, and a copy is kept before a store replaces it.
      EXPECT_EQ(read_file(path), c.content);
      EXPECT_EQ(read_file(path.string() + ".bad"), c.content);
      EXPECT_EQ(file_mode(path.string() + ".bad"), 0600);
    } else {
      for (const auto& l : log.lines()) {
        EXPECT_NE(l.level, zel_common::log::Level::Error) << l.message;
      }
      EXPECT_FALSE(fs::exists(path.string() + ".bad"));
    }
  }
}

// Loads `path` on another thread. A load stuck in open() on a fifo is freed by opening the
// writing end once, so that a hang fails the test instead of stalling the run.
Sample load_unless_stuck(const fs::path& path, bool* stuck) {
  auto pending = std::async(std::launch::async, [path] { return load(path); });
  *stuck = pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
  if (*stuck) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return pending.get();
}

TEST(LoadConfigFile, FilesThatCannotBeRead) {
  TempDir dir;
  struct Case {
    const char* name;
    fs::path path;
    const char* error;
  };
  write_file(dir.path() / "plain", "x");
  fs::create_directory(dir.path() / "adir.toml");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.toml").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "fifo.toml", dir.path() / "fifo-link.toml");
  const Case kCases[] = {
      {"missing", dir.path() / "missing.toml", nullptr},
      {"missing directory", dir.path() / "no" / "such.toml", nullptr},
      {"empty path (no home)", fs::path(), nullptr},
      {"a directory", dir.path() / "adir.toml", "Failed to read configuration file"},
      {"below a plain file", dir.path() / "plain" / "x.toml", "Failed to load configuration file"},
      {"a fifo", dir.path() / "fifo.toml", "Failed to read configuration file"},
      {"a link to a fifo", dir.path() / "fifo-link.toml", "Failed to read configuration file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    bool stuck = false;
    EXPECT_EQ(load_unless_stuck(c.path, &stuck), Sample{});
    EXPECT_FALSE(stuck);
    if (c.error) {
      EXPECT_TRUE(log.contains(load_failure(c.path, c.error)));
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
    // A file that is no regular file has no copy worth keeping.
    EXPECT_FALSE(fs::exists(c.path.native() + ".bad"));
  }
  // Nothing is created on disk by a load.
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

TEST(LoadConfigFile, ReadsThroughALinkToARegularFile) {
  TempDir dir;
  write_file(dir.path() / "real.toml", "name = 'dev'\ncount = 7\n");
  fs::create_symlink(dir.path() / "real.toml", dir.path() / "Q.toml");
  LogCapture log;
  EXPECT_EQ(load(dir.path() / "Q.toml"), (Sample{"dev", 7, false, {}, 0}));
  EXPECT_TRUE(log.lines().empty());
}

TEST(LoadConfigFile, ShowsAnInvalidPathAsText) {
  TempDir dir;
  const fs::path path = dir.path() / "bad\xff.toml";
  write_file(path, "x = \n");
  LogCapture log;
  load(path);
  EXPECT_TRUE(log.contains("bad\xEF\xBF\xBD.toml': Bad TOML data"));
}

TEST(StoreConfigFile, StoredFileHasMode0600WhateverTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0277}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    const fs::path path = dir.path() / "Q.toml";
    write_file(path, "old = 1\n");
    ::chmod(path.c_str(), 0644);
    ScopedUmask umask(mask);
    ASSERT_TRUE(store_config_file("", path, "id = '123'\n"));
    EXPECT_EQ(read_file(path), "id = '123'\n");
    EXPECT_EQ(file_mode(path), 0600);
    // Only the target remains: no temporary sibling is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(StoreConfigFile, CreatesMissingDirectories) {
  TempDir dir;
  ScopedUmask umask(022);
  const fs::path path = dir.path() / "Library" / "Preferences" / "io.quorvane.Quorvane" / "Q2.toml";
  ASSERT_TRUE(store_config_file("2", path, "serial = 3\n"));
  EXPECT_EQ(read_file(path), "serial = 3\n");
  EXPECT_EQ(file_mode(dir.path() / "Library"), 0755);
  EXPECT_EQ(file_mode(path.parent_path()), 0755);
  // An existing directory is no failure.
  ASSERT_TRUE(store_config_file("2", path, "serial = 4\n"));
  EXPECT_EQ(read_file(path), "serial = 4\n");
}

TEST(StoreConfigFile, FailuresAreLoggedAndReturned) {
  TempDir dir;
  write_file(dir.path() / "plain", "x");
  struct Case {
    const char* name;
    std::string suffix;
    fs::path path;
    ConfigStoreError::Kind kind;
    const char* log;
  };
  const Case kCases[] = {
      {"no home directory", "", fs::path(), ConfigStoreError::Kind::BadConfigDirectory,
       "Failed to store  config: Bad configuration directory: \"\" is a root or prefix"},
      {"the root", "2", fs::path("/"), ConfigStoreError::Kind::BadConfigDirectory,
       "Failed to store 2 config: Bad configuration directory: \"/\" is a root or prefix"},
      {"parent is a file", "_local", dir.path() / "plain" / "sub" / "Q_local.toml",
       ConfigStoreError::Kind::DirectoryCreationFailed,
       "Failed to store _local config: Failed to create directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto r = store_config_file(c.suffix, c.path, "a = 1\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].message, c.log);
    EXPECT_EQ(log.lines()[0].level, zel_common::log::Level::Error);
    EXPECT_EQ(log.lines()[0].target, "zel_common::config");
  }
}

std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StoreConfigFile, FailedStoresKeepTheOldFileAndLeaveNoSibling) {
  TempDir dir;
  const fs::path path = dir.path() / "Q2.toml";
  write_file(path, "serial = 1\n");
  StoreEnv env = default_store_env();
  std::string renamed_from;
  env.rename = [&](const char* from, const char*) {
    renamed_from = from;
    errno = EXDEV;
    return -1;
  };
  for (int i = 0; i < 3; ++i) {
    LogCapture log;
    auto r = store_config_file("2", path, "serial = 2\n", env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ConfigStoreError::Kind::WriteConfigurationFileError);
    EXPECT_EQ(r.error().code(), std::error_code(EXDEV, std::system_category()));
    EXPECT_TRUE(log.contains("Failed to store 2 config: Failed to write configuration file"));
  }
  // The rename was tried with a complete sibling, which the failure then removed.
  EXPECT_TRUE(std::regex_match(fs::path(renamed_from).filename().string(),
                               std::regex(R"(Q2\.\d+_ThreadId\(\d+\)_\d+)")))
      << renamed_from;
  EXPECT_EQ(read_file(path), "serial = 1\n");
  EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"Q2.toml"});
}

// Makes dir the working directory until it goes out of scope.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  ~WorkingDirectory() {
    std::error_code ec;
    fs::current_path(saved_, ec);
    if (ec) ADD_FAILURE() << "could not return to " << saved_ << ": " << ec.message();
  }

 private:
  fs::path saved_;
};

pid_t dead_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

TEST(StoreConfigFile, LeftoverSiblingsOfDeadStoresAreRemoved) {
  TempDir dir;
  const fs::path target = dir.path() / "Q.toml";
  const std::string dead = std::to_string(dead_pid());
  const SleepingChild other;
  const std::string live = std::to_string(other.pid());
  // Before any store of the file in this process, a sibling named with its pid was left by
  // an earlier process of the same pid (pid 1 in a container, at every start).
  const std::string own = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::string file;
    bool removed;
  };
  const Case kCases[] = {
      {"left by a dead process", "Q." + dead + "_ThreadId(3)_1760000000000000000", true},
      {"counter instead of time", "Q." + dead + "_ThreadId(12)_2", true},
      {"of this process's pid", "Q." + own + "_ThreadId(2)_5", true},
      {"of a live process", "Q." + live + "_ThreadId(1)_1760000000000000000", false},
      {"of another record", "Q2." + dead + "_ThreadId(1)_5", false},
      {"the target", "Q.toml", false},
      {"the kept bad copy", "Q.toml.bad", false},
      {"another name", "Q.notes", false},
      {"thread not a number", "Q." + dead + "_ThreadId(x)_5", false},
      {"trailing text", "Q." + dead + "_ThreadId(1)_5.old", false},
  };
  for (const auto& c : kCases) write_file(dir.path() / c.file, "x");
  // Only plain files of ours go: a link or a directory of the same name stays.
  const std::string link = "Q." + dead + "_ThreadId(7)_7";
  fs::create_symlink(dir.path() / "Q.notes", dir.path() / link);
  const std::string subdir = "Q." + dead + "_ThreadId(8)_8";
  fs::create_directory(dir.path() / subdir);
  const std::string foreign = "Q." + dead + "_ThreadId(9)_9";
  write_file(dir.path() / foreign, "x");
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown((dir.path() / foreign).c_str(), 65534, 65534), 0);
  }

  LogCapture log;
  remove_leftover_temp_siblings(target);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(dir.path() / c.file), !c.removed);
  }
  EXPECT_TRUE(fs::is_symlink(dir.path() / link));
  EXPECT_TRUE(fs::is_directory(dir.path() / subdir));
  if (as_root) {
    EXPECT_TRUE(fs::exists(dir.path() / foreign));
  }
  EXPECT_TRUE(log.contains("leftover temporary files of '" + target.string() + "'"));

  // No home directory: nothing to look at, and the working directory is left alone, even a
  // file there named like a sibling of the unnamed target.
  TempDir cwd;
  const std::string in_cwd = "." + dead + "_ThreadId(3)_1760000000000000000";
  write_file(cwd.path() / in_cwd, "x");
  {
    const WorkingDirectory in(cwd.path());
    remove_leftover_temp_siblings(fs::path());
  }
  EXPECT_TRUE(fs::exists(cwd.path() / in_cwd));
}

// Before the epoch the attempt counter names the sibling; a name that exists already, even a
// planted link, is skipped and never written through.
TEST(StoreConfigFile, SkipsTakenTemporaryNames) {
  TempDir dir;
  const fs::path path = dir.path() / "Q.toml";
  const fs::path victim = dir.path() / "victim";
  write_file(victim, "keep me");
  fs::create_symlink(victim, temp_sibling_path(path, 1, std::nullopt));
  write_file(temp_sibling_path(path, 2, std::nullopt), "leftover");
  StoreEnv env = default_store_env();
  env.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(-1)); };
  std::string from;
  env.rename = [&](const char* f, const char* t) {
    from = f;
    return ::rename(f, t);
  };
  ASSERT_TRUE(store_config_file("", path, "id = 'x'\n", env));
  EXPECT_TRUE(from.ends_with("_3")) << from;
  EXPECT_EQ(read_file(path), "id = 'x'\n");
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(read_file(temp_sibling_path(path, 2, std::nullopt)), "leftover");
}

TEST(StoreConfigFile, TemporaryNameReplacesTheExtension) {
  struct Case {
    const char* target;
    const char* prefix;
  };
  const Case kCases[] = {
      {"/d/Quorvane2.toml", "/d/Quorvane2."},
      {"/d/My App.toml", "/d/My App."},
      {"/d/a.b.toml", "/d/a.b."},
      {"/d/.toml", "/d/.toml."},
      {"Q.toml", "Q."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    const std::string name = temp_sibling_path(c.target, 4, 123456789).string();
    EXPECT_TRUE(name.starts_with(c.prefix)) << name;
    EXPECT_TRUE(name.ends_with(")_123456789")) << name;
    EXPECT_TRUE(temp_sibling_path(c.target, 4, std::nullopt).string().ends_with(")_4"));
    EXPECT_EQ(name.substr(std::string_view(c.prefix).size()),
              std::to_string(::getpid()) + "_ThreadId(" +
                  name.substr(name.find('(') + 1, name.find(')') - name.find('(') - 1) +
                  ")_123456789");
  }
}

TEST(StoreConfigFile, BadFileIsKeptWhenTheStoreReplacesIt) {
  TempDir dir;
  const fs::path path = dir.path() / "Q.toml";
  const std::string hand_edited = "name = 'mine'\nname = 'typo'\n";
  write_file(path, hand_edited);
  LogCapture log;
  EXPECT_EQ(load(path), Sample{});
  ASSERT_TRUE(store_config_file("", path, "name = 'new'\n"));
  EXPECT_EQ(load(path).name, "new");
  EXPECT_EQ(read_file(path.string() + ".bad"), hand_edited);
  // A later bad file replaces the older copy.
  write_file(path, "broken = \n");
  load(path);
  EXPECT_EQ(read_file(path.string() + ".bad"), "broken = \n");
}

TEST(ConfigStoreError, TextsAndDebugForms) {
  using Kind = ConfigStoreError::Kind;
  const auto eacces = std::error_code(EACCES, std::system_category());
  struct Case {
    ConfigStoreError error;
    const char* text;
    const char* debug;
    bool has_source;
  };
  const Case kCases[] = {
      {ConfigStoreError::bad_toml_data("cannot redefine 'a'", 2, 1), "Bad TOML data",
       "BadTomlData(TomlError { message: \"cannot redefine 'a'\", line: 2, column: 1 })", true},
      {ConfigStoreError::system(Kind::DirectoryCreationFailed, eacces),
       "Failed to create directory",
       "DirectoryCreationFailed(SystemError { code: 13, category: \"system\", message: "
       "\"Permission denied\" })",
       true},
      {ConfigStoreError::system(Kind::GeneralLoadError, eacces),
       "Failed to load configuration file", nullptr, true},
      {ConfigStoreError::bad_config_directory("a\"b\n"),
       "Bad configuration directory: \"a\\\"b\\n\" is a root or prefix",
       "BadConfigDirectory(\"\\\"a\\\\\\\"b\\\\n\\\" is a root or prefix\")", false},
      {ConfigStoreError::serialize_toml("not UTF-8"),
       "Failed to serialize configuration data into TOML",
       "SerializeTomlError(TomlError { message: \"not UTF-8\" })", true},
      {ConfigStoreError::system(Kind::WriteConfigurationFileError, eacces),
       "Failed to write configuration file", nullptr, true},
      {ConfigStoreError::system(Kind::ReadConfigurationFileError, eacces),
       "Failed to read configuration file", nullptr, true},
      {ConfigStoreError::system(Kind::OpenConfigurationFileError, eacces),
       "Failed to open configuration file", nullptr, true},
      {ConfigStoreError::system(Kind::SetPermissionsFileError, eacces),
       "Failed to set configuration file permissions", nullptr, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
    const std::string debug = c.error.debug();
    if (c.debug) {
      EXPECT_EQ(debug, c.debug);
    } else {
      EXPECT_EQ(debug.substr(0, debug.find('(')), kind_name(c.error.kind()));
      EXPECT_EQ(c.error.code(), eacces);
    }
    EXPECT_EQ(c.error.has_source(), c.has_source);
  }
}

TEST(TextForms, DebugQuotedAndLossy) {
  struct Case {
    std::string bytes;
    const char* quoted;
    const char* lossy;
  };
  const Case kCases[] = {
      {"", "\"\"", ""},
      {"/home/a b/Q.toml", "\"/home/a b/Q.toml\"", "/home/a b/Q.toml"},
      {"q\"\\\n\r\t", "\"q\\\"\\\\\\n\\r\\t\"", "q\"\\\n\r\t"},
      {std::string("\0\x01\x7f", 3), "\"\\0\\u{1}\\u{7f}\"", nullptr},
      {"\xC3\xA9", "\"\xC3\xA9\"", "\xC3\xA9"},
      {"a\xff\xc3", "\"a\\xff\\xc3\"", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(debug_quoted(c.bytes), c.quoted);
    if (c.lossy) {
      EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
    }
  }
}

}  // namespace
}  // namespace zel_common::config
