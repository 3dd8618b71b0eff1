/*
 * Tests the steps of a service start one by one: reading and writing the pid file, taking the
 * instance lock, binding the listening socket, judging a peer by its uid and raising the
 * descriptor limit. Process names, the own pid, the effective uid and the console user come from a
 * fake platform, while files, locks, sockets and limits are the system's own. The pid file and
 * lock tables use a fresh temporary directory for each row, so no row sees another's files.
 */
#include "src/ipc/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/src/platform/fake_platform.h"
#include "tests/test_support.h"

namespace libquorvane::ipc {
namespace {

using quorvane::testing::FakePlatform;
using quorvane::testing::read_file;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;
namespace fs = std::filesystem;

TEST(IpcServer, PidTextIsDigitsWithAnOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<uint64_t> expected;
  };
  // The whole text must be a number; nothing is trimmed, so "1234\n" and " 1234" are refused.
  // 18446744073709551615 is 2^64 - 1, the largest value that fits, and one more gives nothing
  // instead of wrapping to 0. The full-width digits near the end show that only ASCII digits
  // count.
  const Case kCases[] = {
      {"1234", 1234},
      {"+1234", 1234},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"1234\n", std::nullopt},
      {" 1234", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"１２", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_pid_text(c.text), c.expected);
  }
}

TEST(IpcServer, PidFileNamesALiveInstanceOnlyForTheSameProcessName) {
  FakePlatform platform;
  platform.pid = 500;
  // Entry 500 is this process and supplies the name to compare with: 77 shares it, 88 does not.
  // The name has 15 characters, the length to which Linux cuts a process name.
  platform.processes = {{500, "quorvane-servic"}, {77, "quorvane-servic"}, {88, "bash"}};
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no pid file
    bool expected;
  };
  // A true answer needs a readable pid, a live process and the same name. 88 fails on the name, 99
  // has no process, and the other refused texts never yield a usable pid.
  const Case kCases[] = {
      {"no pid file", std::nullopt, false},
      {"live twin", "77", true},
      {"live twin with plus", "+77", true},
      {"line end after the digits", "77\n", false},
      {"own pid left from an earlier process", "500", true},
      {"process of another name", "88", false},
      {"dead process", "99", false},
      {"zero", "0", false},
      {"empty", "", false},
      {"not UTF-8",
       "\xff"
       "77",
       false},
      {"overflowing", "99999999999999999999", false},
      {"too long to be a pid", std::string(100, '7'), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path pid_file = dir.path() / "ipc_service.pid";
    if (c.content) write_file(pid_file, *c.content);
    EXPECT_EQ(pid_file_names_live_instance(pid_file, platform), c.expected);
  }
}

TEST(IpcServer, PidFileNamesNothingWithoutAnEntryForThisProcess) {
  FakePlatform platform;
  platform.pid = 500;
  // Process 77 is alive, but with no entry for 500 there is no own name to compare, so the answer
  // is no.
  platform.processes = {{77, "quorvane-servic"}};
  TempDir dir;
  write_file(dir.path() / "pid", "77");
  EXPECT_FALSE(pid_file_names_live_instance(dir.path() / "pid", platform));
}

TEST(IpcServer, PlantedLinksAndFifosAreNeitherReadNorWritten) {
  FakePlatform platform;
  platform.pid = 500;
  platform.processes = {{500, "svc"}, {77, "svc"}};
  TempDir dir;
  const fs::path target = dir.path() / "target";
  // 77 is a live process with the right name, so following the link would give true; the false
  // below shows that the link itself is refused.
  write_file(target, "77");
  const fs::path link = dir.path() / "link.pid";
  fs::create_symlink(target, link);
  EXPECT_FALSE(pid_file_names_live_instance(link, platform));
  write_pid_file(link, 500);
  // Had the write gone through the link, the target would now hold 500.
  EXPECT_EQ(read_file(target), "77");

  const fs::path fifo = dir.path() / "fifo.pid";
  // Opening a fifo with no process at the other end normally blocks, so a plain open would hang
  // the test here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  EXPECT_FALSE(pid_file_names_live_instance(fifo, platform));  // returns instead of blocking
  // Returning at all is the check: there is no reader, and an ordinary open for writing would wait
  // for one.
  write_pid_file(fifo, 500);
}

TEST(IpcServer, PidFileHoldsTheDigitsOnlyWithMode0644) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "ipc_service.pid";
  // Longer than the new text on purpose. Without truncation the file would read "432156789 and
  // more".
  write_file(pid_file, "123456789 and more");
  // The file exists already, and a mode passed to open() applies only to a file it creates, so
  // 0644 has to be set explicitly.
  ASSERT_EQ(chmod(pid_file.c_str(), 0777), 0);
  write_pid_file(pid_file, 4321);
  EXPECT_EQ(read_file(pid_file), "4321");
  struct stat st {};
  ASSERT_EQ(stat(pid_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(IpcServer, InstanceLockIsHeldByOneAndReplacesWhatIsPlanted) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  // Each function prepares what the lock path holds beforehand. Whatever it is, taking the lock
  // has to leave a regular file there.
  const Case kCases[] = {
      {"nothing there", [](const fs::path&) {}},
      {"own lock file left by a dead process", [](const fs::path& p) { write_file(p, ""); }},
      {"a link", [](const fs::path& p) { fs::create_symlink("/etc/passwd", p); }},
      {"a fifo", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path lock_file = dir.path() / "ipc_service.lock";
    c.plant(lock_file);
    {
      // The returned value owns the lock, so the end of this block releases it for the last check.
      auto lock = take_instance_lock(lock_file, geteuid());
      ASSERT_TRUE(lock.has_value()) << lock.error().message;
      struct stat st {};
      // lstat looks at the name itself. With stat, a link left in place would pass as the regular
      // file it points to.
      ASSERT_EQ(lstat(lock_file.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      // While it is held, a second start finds a live instance.
      auto second = take_instance_lock(lock_file, geteuid());
      ASSERT_FALSE(second.has_value());
      // The flag tells a live instance apart from other failures to take the lock.
      EXPECT_TRUE(second.error().already_running);
      EXPECT_EQ(second.error().code, std::errc::address_in_use);
    }
    // Released with its holder.
    EXPECT_TRUE(take_instance_lock(lock_file, geteuid()).has_value());
  }
}

TEST(IpcServer, ListenerIsCloseOnExecAndRefusesBadPaths) {
  TempDir dir;
  const std::string path = (dir.path() / "ipc_test").native();
  auto fd = bind_listener_socket(path);
  ASSERT_TRUE(fd.has_value()) << fd.error().message;
  EXPECT_TRUE(fcntl(*fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(*fd, F_GETFL) & O_NONBLOCK);
  // A second bind to a path in use fails with the system's text.
  auto again = bind_listener_socket(path);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, std::error_code(EADDRINUSE, std::system_category()));
  EXPECT_EQ(again.error().message, std::strerror(EADDRINUSE));
  // The function hands back a bare descriptor, so the caller has to close it.
  close(*fd);

  struct Case {
    const char* name;
    std::string path;
    const char* message;
  };
  // The explicit length 8 keeps the NUL byte and the "b" after it; built from the literal alone,
  // the string would end at "/tmp/a". The last path has 205 bytes, more than a Unix socket address
  // holds.
  const Case kCases[] = {
      {"empty", "", "no usable socket path"},
      {"NUL byte", std::string("/tmp/a\0b", 8), "data provided contains a nul byte"},
      {"too long", "/tmp/" + std::string(200, 'x'), "path must be shorter than SUN_LEN"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = bind_listener_socket(c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(IpcServer, PeersAdmittedByEffectiveUid) {
  using libquorvane::platform::PeerCredentials;
  struct Case {
    const char* name;
    std::optional<uint32_t> peer_uid;  // none: the credential read failed
    std::optional<uint32_t> console;
    bool expected;
  };
  // The service runs as uid 1000 in every row. Admitted are root, that same uid and the user at
  // the console; 1001 passes or fails purely by whether it is at the console.
  const Case kCases[] = {
      {"root", 0, std::nullopt, true},
      {"same user", 1000, std::nullopt, true},
      {"console user", 1001, 1001, true},
      {"other user, headless", 1001, std::nullopt, false},
      {"other user, someone else at the console", 1002, 1001, false},
      {"credential read failed", std::nullopt, 1001, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.euid = 1000;
    platform.console = c.console;
    // Begins as a failed credential read and is replaced only when the row has a uid, so the last
    // row tests that a failure is refused.
    tl::expected<PeerCredentials, std::error_code> peer =
        tl::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    if (c.peer_uid) peer = PeerCredentials{*c.peer_uid, 0, 1};
    EXPECT_EQ(peer_admitted(peer, platform), c.expected);
  }
}

TEST(IpcServer, DescriptorLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // Guarantees that the soft limit of 64 set below lies under the hard limit, so that there is
  // something to raise.
  if (before.rlim_max < 128) GTEST_SKIP() << "hard descriptor limit too low to lower the soft one";
  rlimit lowered = before;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  raise_descriptor_limit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  // Only the soft limit may move: an unprivileged process that lowers its hard limit cannot raise
  // it again.
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  // The limit belongs to the whole process, so it is put back for the tests that follow.
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace libquorvane::ipc
