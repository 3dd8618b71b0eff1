// Start-up against hostile users and races: a squatter of another user at the socket, a live
// service whose backlog is full, simultaneous starts, planted pid and lock files, and entries
// of another user in the socket directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/service_process.h"
#include "tests/test_support.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUid = 65534;
constexpr const char* kSocketDir = "/tmp/Quorvane";
constexpr const char* kLockPath = "/tmp/Quorvane/ipc_service.lock";
constexpr const char* kSentinel = R"({"t":"NatType","c":null})";
constexpr const char* kSentinelReply = R"({"t":"NatType","c":0})";

struct stat stat_of(const char* path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path, &st), 0) << path;
  return st;
}

// True when uid kOtherUid may open the file for writing.
bool other_user_can_write(const char* path) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(2);
    _exit(::open(path, O_WRONLY | O_CLOEXEC) >= 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The exit status once the process ends within the limit; none when it is still running.
std::optional<int> exit_status_within(ServiceProcess& service, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (service.running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return service.wait_exit();
}

// Waits until the service has either started serving (by its log) or ended.
bool decided(ServiceProcess& service, const fs::path& home) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!service.running()) return true;
    if (read_service_logs(home).find("Started ipc_service server") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Every test starts from a socket directory of root's with nothing in it but what it plants,
// and leaves one behind for the other end-to-end tests.
class StartupE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    reset_socket_dir();
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    reset_socket_dir();
    // What the service moved aside belongs to these tests.
    for (const char* dir : {"/tmp", kSocketDir}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("Quorvane.moved-") || name.starts_with("ipc_service.moved-")) {
          fs::remove_all(e.path(), ec);
        }
      }
    }
  }

  static void reset_socket_dir() {
    struct stat st {};
    if (::lstat(kSocketDir, &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != 0)) {
      fs::remove_all(kSocketDir);
    }
    fs::create_directories(kSocketDir);
    ::chmod(kSocketDir, 01777);
    for (const char* path : {kSocketPath, kPidFilePath, kLockPath}) fs::remove_all(path);
  }

  std::unique_ptr<ServiceProcess> start(const fs::path& home) {
    auto service = std::make_unique<ServiceProcess>(home);
    EXPECT_TRUE(service->wait_until_serving()) << service->output();
    return service;
  }

  static void expect_served() {
    RawClient client;
    ASSERT_TRUE(client.connect());
    EXPECT_EQ(request(client, kSentinel), kSentinelReply);
  }

  E2eLock lock_;
  TempDir home_;
};

TEST_F(StartupE2e, SquatterOfAnotherUserIsNotTakenForTheService) {
  FakeInstance squatter({.uid = kOtherUid, .listen = true, .write_pid_file = true});
  ASSERT_TRUE(squatter.ready());
  auto service = start(home_.path());
  ASSERT_TRUE(service->running());
  EXPECT_EQ(stat_of(kSocketPath).st_uid, 0u);
  EXPECT_EQ(stat_of(kPidFilePath).st_uid, 0u);

  // A password set now reaches the service and nobody else.
  RawClient client;
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(client.send_frame(R"({"t":"Config","c":["permanent-password","Sq-4711"]})"));
  EXPECT_EQ(request(client, R"({"t":"Config","c":["permanent-password",null]})"),
            R"({"t":"Config","c":["permanent-password","Sq-4711"]})");
  EXPECT_EQ(squatter.bytes_received(), 0u);
  EXPECT_TRUE(wait_for_log(home_.path(), "is held by another user"));
}

TEST_F(StartupE2e, SocketAndFilesGetTheirModes) {
  auto service = start(home_.path());
  // Admission is by uid, so every user must be able to connect.
  EXPECT_EQ(stat_of(kSocketPath).st_mode & 07777, 0777u);
  EXPECT_EQ(stat_of(kPidFilePath).st_mode & 07777, 0644u);
  EXPECT_EQ(stat_of(kLockPath).st_mode & 07777, 0600u);
  EXPECT_FALSE(other_user_can_write(kPidFilePath));
}

// Holds as many connections as the stopped service's backlog takes, until a connect would
// block.
std::vector<int> fill_backlog() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> held;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kSocketPath, sizeof(addr.sun_path) - 1);
  for (int i = 0; i < 4096; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd);
      break;
    }
    held.push_back(fd);
  }
  return held;
}

TEST_F(StartupE2e, FullBacklogOfALiveServiceIsNotTakenForStale) {
  auto first = start(home_.path());
  const struct stat socket_before = stat_of(kSocketPath);
  ASSERT_EQ(::kill(first->pid(), SIGSTOP), 0);
  std::vector<int> held = fill_backlog();
  EXPECT_GT(held.size(), 100u);
  TempDir other_home;
  ServiceProcess second(other_home.path());
  const auto status = exit_status_within(second, std::chrono::seconds(10));
  ::kill(first->pid(), SIGCONT);
  for (int fd : held) close(fd);
  EXPECT_EQ(status, 0) << "the second start took the busy service for gone";
  EXPECT_EQ(read_file(kPidFilePath), std::to_string(first->pid()));
  EXPECT_EQ(stat_of(kSocketPath).st_ino, socket_before.st_ino);
  expect_served();
}

TEST_F(StartupE2e, SimultaneousStartsLeaveOneService) {
  constexpr int kTrials = 20;
  constexpr int kAtOnce = 8;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    reset_socket_dir();
    std::vector<std::unique_ptr<TempDir>> homes;
    std::vector<std::unique_ptr<ServiceProcess>> services;
    for (int i = 0; i < kAtOnce; ++i) homes.push_back(std::make_unique<TempDir>());
    for (int i = 0; i < kAtOnce; ++i) {
      services.push_back(std::make_unique<ServiceProcess>(homes[i]->path()));
    }
    // Each either gives way (exits) or serves; wait until all have decided.
    int serving = 0;
    for (int i = 0; i < kAtOnce; ++i) ASSERT_TRUE(decided(*services[i], homes[i]->path()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < kAtOnce; ++i) {
      if (services[i]->running()) {
        ++serving;
      } else {
        EXPECT_EQ(services[i]->wait_exit(), 0) << services[i]->output();
      }
    }
    EXPECT_EQ(serving, 1);
    if (HasFailure()) return;
  }
}

TEST_F(StartupE2e, PlantedPidFileIsReplacedNotReused) {
  struct Case {
    const char* name;
    bool hard_link;  // else a file of the other user
  };
  const Case kCases[] = {{"file of another user", false}, {"hard link to a file elsewhere", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    reset_socket_dir();
    const fs::path victim = home_.path() / "victim";
    write_file(victim, "keep me");
    if (c.hard_link) {
      ASSERT_EQ(::link(victim.c_str(), kPidFilePath), 0);
    } else {
      write_file(kPidFilePath, "garbage");
      ASSERT_EQ(::chown(kPidFilePath, kOtherUid, kOtherUid), 0);
      ASSERT_EQ(::chmod(kPidFilePath, 0666), 0);
    }
    auto service = start(home_.path());
    EXPECT_EQ(read_file(kPidFilePath), std::to_string(service->pid()));
    EXPECT_EQ(stat_of(kPidFilePath).st_uid, 0u);
    EXPECT_EQ(stat_of(kPidFilePath).st_nlink, 1u);
    EXPECT_FALSE(other_user_can_write(kPidFilePath));
    EXPECT_EQ(read_file(victim), "keep me");
  }
}

TEST_F(StartupE2e, PlantedLockFileIsReplaced) {
  write_file(kLockPath, "");
  ASSERT_EQ(::chown(kLockPath, kOtherUid, kOtherUid), 0);
  ASSERT_EQ(::chmod(kLockPath, 0666), 0);
  auto service = start(home_.path());
  EXPECT_EQ(stat_of(kLockPath).st_uid, 0u);
  EXPECT_EQ(stat_of(kLockPath).st_mode & 07777, 0600u);
  // The lock is now ours: a second start finds the first through it.
  TempDir other_home;
  ServiceProcess second(other_home.path());
  EXPECT_EQ(exit_status_within(second, std::chrono::seconds(10)), 0);
  expect_served();
}

TEST_F(StartupE2e, EntriesOfAnotherUserAreMovedAsideByRoot) {
  struct Case {
    const char* name;
    const char* planted;  // a directory of the other user
  };
  const Case kCases[] = {
      {"socket directory of another user", kSocketDir},
      {"directory at the socket path", kSocketPath},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    reset_socket_dir();
    if (std::string(c.planted) == kSocketDir) fs::remove_all(kSocketDir);
    ASSERT_TRUE(fs::create_directory(c.planted));
    ASSERT_EQ(::chown(c.planted, kOtherUid, kOtherUid), 0);
    write_file(fs::path(c.planted) / "content", "theirs");
    ASSERT_EQ(::chown((fs::path(c.planted) / "content").c_str(), kOtherUid, kOtherUid), 0);
    TempDir home;
    auto service = start(home.path());
    expect_served();
    EXPECT_EQ(stat_of(kSocketDir).st_uid, 0u);
    EXPECT_TRUE(wait_for_log(home.path(), std::string("Moved ") + c.planted + " aside to "));
  }
}

TEST_F(StartupE2e, ServiceOfAnotherUserThatCannotStartExitsWithAFailure) {
  // The service runs as the other user; what root left in the directory cannot be replaced.
  ASSERT_EQ(::chown(home_.path().c_str(), kOtherUid, kOtherUid), 0);
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case kCases[] = {
      {"directory at the socket path", [] { fs::create_directory(kSocketPath); }},
      {"pid file of root", [] { write_file(kPidFilePath, "1"); }},
      {"lock file of root", [] { write_file(kLockPath, ""); }},
      {"socket directory of a third user",
       [] { ASSERT_EQ(::chown(kSocketDir, 1, 1), 0); }},
      {"a file of root's in place of the socket directory",
       [] {
         fs::remove_all(kSocketDir);
         write_file(kSocketDir, "");
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    reset_socket_dir();
    c.plant();
    ServiceProcess service(home_.path(), {}, std::nullopt, kOtherUid);
    EXPECT_EQ(exit_status_within(service, std::chrono::seconds(10)), 1) << service.output();
  }
}

}  // namespace
}  // namespace quorvane::testing
