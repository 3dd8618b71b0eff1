// Close and the job messages against the real binary: the exit and the relaunch of a main
// instance (with an "open" first on PATH that records its arguments and must never run), the
// codec check, the network test after a Socks set and the latency test against loopback
// servers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <toml++/toml.h>

#include "tests/e2e/service_process.h"
#include "tests/test_support.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kClose = R"({"t":"Close"})";
constexpr const char* kMainSocket = "/tmp/Quorvane/ipc";
constexpr const char* kNatQuery = R"({"t":"NatType","c":null})";

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A file that cannot be opened reads as empty, which is how open_calls() shows that nothing was
// called.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The exit status of a process that must end within the limit; -2 when it did not.
int exit_within(ServiceProcess& process, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (process.running()) {
    if (Clock::now() > deadline) return -2;
    std::this_thread::sleep_for(10ms);
  }
  // running() has already collected the process, so this returns the stored status at once. A
  // signal gives -1, which stays distinct from the -2 above.
  return process.wait_exit();
}

// Polls the query until its reply is `want` or the limit passes; the last reply.
std::string reply_within(RawClient& client, const std::string& query, const std::string& want,
                         std::chrono::milliseconds limit) {
  // Asks at least once, even with a zero limit. A failed request counts as an empty reply, and one
  // slow request can overrun the limit, which is checked only between rounds.
  const auto deadline = Clock::now() + limit;
  std::string last;
  do {
    last = request(client, query).value_or("");
    if (last == want) break;
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < deadline);
  return last;
}

// A TCP listener on 127.0.0.1 that accepts and drops connections, counting them.
class CountingListener {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. On failure port_
  // stays 0 and no thread starts, so tests check the port before they use it.
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms time-out lets the loop notice stop_ when nobody connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          ++accepted_;
          ::close(c);
        }
      }
    });
  }
  ~CountingListener() {
    // The thread must be joined before the descriptor is closed, since it polls and accepts on it
    // until it ends.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic because the test reads it while the thread still counts.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class Shutdown : public ::testing::Test {
 protected:
  Shutdown() {
    // Each call appends its arguments, joined by spaces, as one line to open.calls beside the
    // script, so the number of lines is the number of calls.
    write_file(bin_.path() / "open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/open.calls\"\n");
    // Without the execute bit, a PATH search would pass over this script and go on to /usr/bin and
    // /bin.
    fs::permissions(bin_.path() / "open", fs::perms::owner_all);
  }
  ~Shutdown() override {
    std::error_code ignored;
    // Runs while lock_ is still held, since members are destroyed after this body, so no other
    // test's file can be removed here.
    fs::remove(kMainSocket, ignored);
  }

  std::string open_calls() const { return read_file(bin_.path() / "open.calls"); }

  // Declared first, so it is taken before anything else is set up and released last. Services are
  // locals of the test bodies and are gone before it is released.
  E2eLock lock_;
  TempDir home_;
  TempDir bin_;
  // Must come after bin_, whose path it uses.
  ScopedEnv path_{"PATH", bin_.path().native() + ":/usr/bin:/bin"};
};

TEST_F(Shutdown, CloseInAServerInstanceExitsAtOnceWithoutRelaunch) {
  ServiceProcess service(home_.path(), {"--server"});
  ASSERT_TRUE(service.wait_until_serving());
  RawClient client;
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(client.send_frame(kClose));
  // 255 can only be a normal exit: a signal would give -1 and a hang -2.
  EXPECT_EQ(exit_within(service, 1000ms), 255);
  EXPECT_TRUE(wait_for_log(home_.path(), "Receive close message"));
  // Gives a late relaunch time to show up before the list of calls is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(open_calls(), "");
}

TEST_F(Shutdown, CloseInTheMainInstanceServesOthersThenRelaunchesOnce) {
  write_file(kMainSocket, "");
  ServiceProcess service(home_.path());
  ASSERT_TRUE(service.wait_until_serving());
  RawClient closer;
  RawClient other;
  ASSERT_TRUE(closer.connect());
  ASSERT_TRUE(other.connect());
  // A change whose record must be whole on disk after the exit.
  ASSERT_TRUE(request(other, R"({"t":"Options","c":{"quorvane-e2e":"kept"}})"));

  const auto start = Clock::now();
  // The second Close comes during the pauses and must not relaunch again.
  ASSERT_TRUE(closer.send_frame(kClose));
  ASSERT_TRUE(closer.send_frame(kClose));
  for (int i = 0; i < 100 && fs::exists(kMainSocket); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(kMainSocket));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(request(other, kNatQuery), std::string(R"({"t":"NatType","c":0})"))
      << "another client is served during the pauses";
  EXPECT_EQ(open_calls(), "");

  EXPECT_EQ(exit_within(service, 5000ms), 255);
  EXPECT_GE(Clock::now() - start, 1800ms);
  // Nothing found through PATH runs as the service's user; the one relaunch is logged.
  EXPECT_EQ(open_calls(), "");
  const std::string logs = read_service_logs(home_.path());
  size_t relaunches = 0;
  for (size_t at = logs.find("No application to relaunch"); at != std::string::npos;
       at = logs.find("No application to relaunch", at + 1)) {
    ++relaunches;
  }
  EXPECT_EQ(relaunches, 1u);
  for (const char* name : {"Quorvane.toml", "Quorvane2.toml", "Quorvane_local.toml"}) {
    SCOPED_TRACE(name);
    const fs::path file = config_dir(home_.path()) / name;
    if (!fs::exists(file)) continue;
    EXPECT_NO_THROW((void)toml::parse_file(file.string()));
  }
  const auto config2 = toml::parse_file((config_dir(home_.path()) / "Quorvane2.toml").string());
  EXPECT_EQ(config2["options"]["quorvane-e2e"].value<std::string>(), "kept");
}

TEST_F(Shutdown, CodecCheckStartsTheProbeUnlessSwitchedOff) {
  constexpr const char* kQuery = R"({"t":"HwCodecConfig","c":null})";
  constexpr const char* kEmpty = R"({"t":"HwCodecConfig","c":null})";
  constexpr const char* kDefault =
      R"({"t":"HwCodecConfig","c":"{\"signature\":0,\"ram_encode\":[],\"ram_decode\":[]}"})";
  struct Case {
    const char* name;
    const char* option;  // the Options set before the check
    const char* reply;   // what the query gives after it
  };
  const Case kCases[] = {
      {"switched off", R"({"t":"Options","c":{"enable-hwcodec":"N"}})", kEmpty},
      {"on by default", R"({"t":"Options","c":{"quorvane-e2e":"x"}})", kDefault},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A home for each case keeps the first case's option from reaching the second. The service is
    // declared after it and so is killed before the directory goes.
    TempDir home;
    ServiceProcess service(home.path());
    ASSERT_TRUE(service.wait_until_serving());
    RawClient client;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(request(client, c.option));
    // Shows that nothing is stored before the check, so a later default must come from it.
    ASSERT_EQ(request(client, kQuery), std::string(kEmpty));
    ASSERT_TRUE(client.send_frame(R"({"t":"CheckHwcodec"})"));
    EXPECT_EQ(reply_within(client, kQuery, c.reply, 3000ms), c.reply);
    // Here the wanted reply equals the starting one, so reply_within stops at its first query. The
    // extra second would reveal a probe that started anyway.
    if (std::string_view(c.reply) == kEmpty) {
      std::this_thread::sleep_for(1000ms);
      EXPECT_EQ(request(client, kQuery), std::string(kEmpty));
    }
  }
}

TEST_F(Shutdown, SocksSetWithAProxyStoresSymmetricWithoutAConnection) {
  CountingListener proxy;
  ASSERT_NE(proxy.port(), 0);
  ServiceProcess service(home_.path());
  ASSERT_TRUE(service.wait_until_serving());
  RawClient client;
  ASSERT_TRUE(client.connect());
  // No reply is read for this message, so the next frames are taken as answers to the NatType
  // query.
  ASSERT_TRUE(client.send_frame(R"({"t":"Socks","c":{"proxy":"127.0.0.1:)" +
                                std::to_string(proxy.port()) +
                                R"(","username":"","password":""}})"));
  EXPECT_EQ(reply_within(client, kNatQuery, R"({"t":"NatType","c":2})", 5000ms),
            R"({"t":"NatType","c":2})");
  EXPECT_TRUE(wait_for_log(home_.path(), "socks updated"));
  // Checked only after the result is stored and logged, when a connection made to get that result
  // would already have been attempted.
  EXPECT_EQ(proxy.accepted(), 0);
}

TEST_F(Shutdown, TwoLatencyTestsRunAgainstEveryServer) {
  CountingListener first;
  CountingListener second;
  ASSERT_NE(first.port(), 0);
  ASSERT_NE(second.port(), 0);
  // A stored server list counts from serial 4 on.
  write_file(config_dir(home_.path()) / "Quorvane2.toml",
             "serial = 4\n\n[options]\nrendezvous-servers = \"127.0.0.1:" +
                 std::to_string(first.port()) + ",127.0.0.1:" + std::to_string(second.port()) +
                 "\"\n");
  // Started after the file is written, so the list is there from the start.
  ServiceProcess service(home_.path());
  ASSERT_TRUE(service.wait_until_serving());
  RawClient client;
  ASSERT_TRUE(client.connect());
  // Confirms that the two listeners are the list in use, so the counts below say something about
  // the latency test.
  ASSERT_EQ(request(client, R"({"t":"Config","c":["rendezvous_servers",null]})"),
            R"({"t":"Config","c":["rendezvous_servers","127.0.0.1:)" +
                std::to_string(first.port()) + ",127.0.0.1:" + std::to_string(second.port()) +
                R"("]})");
  ASSERT_TRUE(client.send_frame(R"({"t":"TestRendezvousServer"})"));
  ASSERT_TRUE(client.send_frame(R"({"t":"TestRendezvousServer"})"));
  // Waits up to 3 s for two connections at each listener, one for each message sent.
  for (int i = 0; i < 300 && (first.accepted() < 2 || second.accepted() < 2); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Exact counts: fewer means a test skipped a server, more means one connected to it again.
  EXPECT_EQ(first.accepted(), 2);
  EXPECT_EQ(second.accepted(), 2);
  // The connection goes on after the jobs were started.
  EXPECT_EQ(request(client, kNatQuery), std::string(R"({"t":"NatType","c":0})"));
}

}  // namespace
}  // namespace quorvane::testing
