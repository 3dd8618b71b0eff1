#include "libs/zel_common/src/config/config_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/test_support.h"

namespace zel_common::config {
namespace {

using quorvane::testing::ScopedEnv;
using quorvane::testing::TempDir;

// Restores the two naming settings after a test changed them.
struct NamesGuard {
  std::string org = ORG.get();
  std::string app = APP_NAME.get();
  ~NamesGuard() {
    ORG.set(org);
    APP_NAME.set(app);
  }
};

TEST(ConfigPaths, BuildsPathsFromNamesAndHome) {
  struct Case {
    const char* name;
    const char* home;
    const char* org;
    const char* app;
    const char* config_dir;  // config_path("")
    const char* main_file;   // config_file_path("")
    const char* file2;       // config_file_path("2")
    const char* logs;        // log_path()
  };
  const Case kCases[] = {
      {"plain", "/home/u", "io.quorvane", "Quorvane",
       "/home/u/Library/Preferences/io.quorvane.Quorvane/",
       "/home/u/Library/Preferences/io.quorvane.Quorvane/Quorvane.toml",
       "/home/u/Library/Preferences/io.quorvane.Quorvane/Quorvane2.toml",
       "/home/u/Library/Logs/Quorvane"},
      {"space in app name", "/home/u", "io.quorvane", "My App",
       "/home/u/Library/Preferences/io.quorvane.My-App/",
       "/home/u/Library/Preferences/io.quorvane.My-App/My App.toml",
       "/home/u/Library/Preferences/io.quorvane.My-App/My App2.toml", "/home/u/Library/Logs/My App"},
      {"empty org", "/home/u", "", "Quorvane", "/home/u/Library/Preferences/Quorvane/",
       "/home/u/Library/Preferences/Quorvane/Quorvane.toml",
       "/home/u/Library/Preferences/Quorvane/Quorvane2.toml", "/home/u/Library/Logs/Quorvane"},
      {"home containing the folder name", "/Application Support/x", "o.rg", "A",
       "/Preferences/x/Library/Preferences/o.rg.A/",
       "/Preferences/x/Library/Preferences/o.rg.A/A.toml",
       "/Preferences/x/Library/Preferences/o.rg.A/A2.toml", "/Application Support/x/Library/Logs/A"},
      {"app name with a dot", "/h", "o", "a.b", "/h/Library/Preferences/o.a.b/",
       "/h/Library/Preferences/o.a.b/a.b.toml", "/h/Library/Preferences/o.a.b/a.b2.toml",
       "/h/Library/Logs/a.b"},
  };
  NamesGuard guard;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv home("HOME", c.home);
    ORG.set(c.org);
    APP_NAME.set(c.app);
    EXPECT_EQ(config_path("").native(), c.config_dir);
    EXPECT_EQ(config_file_path("").native(), c.main_file);
    EXPECT_EQ(config_file_path("2").native(), c.file2);
    EXPECT_EQ(log_path().native(), c.logs);
  }
}

TEST(ConfigPaths, EmptyHomeFallsBackToPasswordDatabase) {
  ScopedEnv home("HOME", "");
  auto dir = home_dir();
  ASSERT_TRUE(dir.has_value());  // every test user has a passwd entry
  EXPECT_FALSE(dir->empty());
}

TEST(ConfigPaths, JoinAndExtensionRules) {
  EXPECT_EQ(join_path("a", "b").native(), "a/b");
  EXPECT_EQ(join_path("a/", "b").native(), "a/b");
  EXPECT_EQ(join_path("a", "/b").native(), "/b");
  EXPECT_EQ(join_path("a", "").native(), "a/");
  EXPECT_EQ(join_path("", "b").native(), "b");
  EXPECT_EQ(with_toml_extension("/d/.hidden").native(), "/d/.hidden.toml");
  EXPECT_EQ(with_toml_extension("/d/x.y").native(), "/d/x.y.toml");
  EXPECT_EQ(with_toml_extension("/d/..").native(), "/d/..");
  EXPECT_EQ(with_toml_extension("").native(), "");
}

TEST(IpcPath, CreatesStickyDirectoryAndReturnsSocketPath) {
  TempDir tmp;
  const auto dir = tmp.path() / "App";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  EXPECT_EQ(ipc_path_in(dir, "_service"), (dir / "ipc_service").native());
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777);

  const auto fresh = tmp.path() / "Fresh";
  EXPECT_EQ(ipc_path_in(fresh, ""), (fresh / "ipc").native());
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777);
}

TEST(IpcPath, RefusesDirectoriesItCannotTrust) {
  TempDir tmp;
  const auto target = tmp.path() / "elsewhere";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  const auto link = tmp.path() / "link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const auto file = tmp.path() / "file";
  quorvane::testing::write_file(file, "x");

  struct Case {
    const char* name;
    std::filesystem::path dir;
  };
  const Case kCases[] = {{"planted symlink", link}, {"plain file", file}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ipc_path_in(c.dir, "_service"), "");
  }
  struct stat st{};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "the link target must be left alone";
}

TEST(IpcPath, RefusesDirectoryOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory owned by another user";
  TempDir tmp;
  const auto dir = tmp.path() / "other";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  EXPECT_EQ(ipc_path_in(dir, "_service"), "");
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace zel_common::config
