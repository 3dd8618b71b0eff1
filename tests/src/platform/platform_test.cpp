#include "src/platform/platform.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/test_support.h"

namespace libquorvane::platform {
namespace {

using quorvane::testing::TempDir;
using quorvane::testing::write_file;
namespace fs = std::filesystem;

TEST(LinuxPlatform, ConsoleUserComesFromTheActiveUserOfSeatZero) {
  struct Case {
    const char* name;
    const char* seat0;  // nullptr: no file (headless)
    std::optional<uint32_t> expected;
  };
  // Covers which lines count: only ACTIVE_UID gives the answer, not ACTIVE or UIDS beside it. The
  // value has to be a number as a whole, so 10x0 gives nullopt and not 10. Uid 0 is a real answer,
  // distinct from nullopt, and is read even without a final newline.
  const Case kCases[] = {
      {"headless", nullptr, std::nullopt},
      {"active user", "# comment\nIS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1000\nUIDS=1000 1001\n", 1000},
      {"seat without an active session", "IS_SEAT0=1\nCAN_GRAPHICAL=1\n", std::nullopt},
      {"garbled uid", "ACTIVE_UID=10x0\n", std::nullopt},
      {"root at the console", "ACTIVE_UID=0", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir seats;
    if (c.seat0) write_file(seats.path() / "seat0", c.seat0);
    auto platform = make_linux_platform("/proc", seats.path());
    EXPECT_EQ(platform->console_uid(), c.expected);
  }
}

TEST(LinuxPlatform, ProcessTableAndArgumentsOfAFakeProcRoot) {
  TempDir proc;
  fs::create_directories(proc.path() / "42");
  fs::create_directories(proc.path() / "self");
  // Linux cuts comm to 15 characters, which is the length of this name, and ends it with a newline
  // that process_name has to strip.
  write_file(proc.path() / "42" / "comm", "quorvane-servic\n");
  // The explicit length 22 keeps the embedded NULs; built from the bare literal, the string would
  // stop after /bin/x. Two NULs in a row stand for an empty argument, which must survive as "".
  write_file(proc.path() / "self" / "cmdline", std::string("/bin/x\0--server\0\0last\0", 22));
  auto platform = make_linux_platform(proc.path(), "/nonexistent");
  EXPECT_EQ(platform->process_name(42), "quorvane-servic");
  EXPECT_EQ(platform->process_name(43), std::nullopt);
  EXPECT_EQ(platform->process_name(0), std::nullopt);
  EXPECT_EQ(platform->process_name(int64_t{1} << 40), std::nullopt);
  EXPECT_EQ(platform->process_arguments(),
            (std::vector<std::string>{"/bin/x", "--server", "", "last"}));
}

TEST(LinuxPlatform, RealProcessFacts) {
  const Platform& platform = default_platform();
  EXPECT_EQ(platform.current_pid(), getpid());
  EXPECT_EQ(platform.effective_uid(), geteuid());
  auto own = platform.process_name(getpid());
  ASSERT_TRUE(own.has_value());
  EXPECT_FALSE(own->empty());
  ASSERT_TRUE(platform.executable_path().has_value());
  EXPECT_TRUE(fs::exists(*platform.executable_path()));
  EXPECT_FALSE(platform.process_arguments().empty());
}

TEST(LinuxPlatform, PeerCredentialsOfASocketPairAndOfANonSocket) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto cred = default_platform().peer_credentials(fds[0]);
  ASSERT_TRUE(cred.has_value());
  EXPECT_EQ(cred->uid, geteuid());
  // The kernel records the creating process as the peer of both ends of a socketpair, so the test
  // sees its own pid.
  EXPECT_EQ(cred->pid, getpid());
  close(fds[0]);
  close(fds[1]);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_FALSE(default_platform().peer_credentials(pipe_fds[0]).has_value());
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// No application bundle on Linux: the relaunch starts nothing, not even an "open" put first
// on PATH, and says so at debug level.
TEST(LinuxPlatform, RelaunchStartsNothing) {
  TempDir bin;
  write_file(bin.path() / "open", "#!/bin/sh\ntouch \"$0.ran\"\n");
  fs::permissions(bin.path() / "open", fs::perms::owner_all);
  quorvane::testing::ScopedEnv path("PATH", bin.path().native() + ":/usr/bin:/bin");
  quorvane::testing::LogCapture log;
  default_platform().relaunch_app();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, zel_common::log::Level::Debug);
  EXPECT_EQ(log.lines()[0].message, "No application to relaunch");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what a started child takes
  EXPECT_FALSE(fs::exists(bin.path() / "open.ran"));
}

}  // namespace
}  // namespace libquorvane::platform
