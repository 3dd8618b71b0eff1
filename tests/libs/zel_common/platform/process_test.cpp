#include "libs/zel_common/src/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace zel_common::platform {
namespace {

using namespace std::chrono_literals;

TEST(ExitStatusTest, DisplayAndDebugForms) {
  EXPECT_EQ(ExitStatus::exited(0).display(), "exit status: 0");
  EXPECT_EQ(ExitStatus::exited(255).display(), "exit status: 255");
  EXPECT_EQ(ExitStatus::signaled(9).display(), "signal: 9");
  EXPECT_EQ(ExitStatus::signaled(9).debug(), "ExitStatus(signal: 9)");
}

class LinuxProcessTest : public ::testing::Test {
 protected:
  std::unique_ptr<ProcessControl> processes = make_linux_process_control();

  pid_t spawn_sh(const std::string& script) {
    auto pid = processes->spawn("/bin/sh", {"-c", script});
    EXPECT_TRUE(pid.has_value()) << pid.error().debug_string();
    return pid.value_or(-1);
  }
};

TEST_F(LinuxProcessTest, WaitGivesTheExitCode) {
  const pid_t pid = spawn_sh("exit 3");
  auto status = processes->wait(pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, ExitStatus::exited(3));
  // Collected: the pid is no longer our child.
  auto again = processes->try_wait(pid);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, std::errc::no_child_process);
}

TEST_F(LinuxProcessTest, TryWaitReportsARunningChildThenItsSignal) {
  const pid_t pid = spawn_sh("exec sleep 30");
  auto running = processes->try_wait(pid);
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(processes->signal(pid, SIGKILL).has_value());
  std::optional<ExitStatus> ended;
  for (int i = 0; i < 500 && !ended; ++i) {
    auto r = processes->try_wait(pid);
    ASSERT_TRUE(r.has_value());
    ended = *r;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, ExitStatus::signaled(SIGKILL));
}

TEST_F(LinuxProcessTest, ChildInheritsNoDescriptorAboveTwo) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  const pid_t pid = spawn_sh("test -e /proc/self/fd/" + std::to_string(fd) + " && exit 7; exit 0");
  auto status = processes->wait(pid);
  ::close(fd);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, ExitStatus::exited(0));
}

// The service ignores SIGPIPE, and the spawning thread may block signals: the child starts
// with neither, as it reports itself.
TEST_F(LinuxProcessTest, ChildStartsWithDefaultSignalsAndNoneBlocked) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  struct sigaction old_usr2 {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old_usr2), 0);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  quorvane::testing::TempDir dir;
  const auto out = dir.path() / "status";
  const pid_t pid = spawn_sh("exec grep -E '^Sig(Blk|Ign):' /proc/self/status > " + out.native());
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  auto status = processes->wait(pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, ExitStatus::exited(0));
  EXPECT_EQ(quorvane::testing::read_file(out),
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(LinuxProcessTest, ProgramWithoutSlashIsFoundOnPath) {
  auto pid = processes->spawn("sh", {"-c", "exit 4"});
  ASSERT_TRUE(pid.has_value());
  auto status = processes->wait(*pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, ExitStatus::exited(4));
}

TEST_F(LinuxProcessTest, Failures) {
  auto missing = processes->spawn("/nonexistent/quorvane-probe", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

  // Never a process group or every process.
  for (pid_t pid : {0, -1}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(processes->signal(pid, 0).error().code, std::errc::invalid_argument);
    EXPECT_EQ(processes->try_wait(pid).error().code, std::errc::invalid_argument);
    EXPECT_EQ(processes->wait(pid).error().code, std::errc::invalid_argument);
  }
  // Our own parent is not our child.
  EXPECT_EQ(processes->try_wait(::getppid()).error().code, std::errc::no_child_process);
}

TEST_F(LinuxProcessTest, ExecutablePathIsThisTestBinary) {
  auto path = processes->executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "zel_common_tests");
}

}  // namespace
}  // namespace zel_common::platform
