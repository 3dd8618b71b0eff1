// Name lookups that outlast their deadline, against the real binary: the test process (root)
// enters a mount namespace of its own in which /etc/resolv.conf names a name server on
// loopback that never answers (and /etc/hosts may name a server of the test's), and the
// service it starts inherits that namespace.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "tests/e2e/service_process.h"
#include "tests/test_support.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr const char* kHosts = "/etc/hosts";

// Binds fd at `port` of an address 127.<net>.<n>.1 that no other test process takes (n from
// the pid, trying further ones while taken); the address, or empty when none was free.
std::string bind_own_loopback(int fd, int net, uint16_t port) {
  for (int i = 0; i < 50; ++i) {
    const std::string address = "127." + std::to_string(net) + "." +
                                std::to_string((::getpid() + i) % 250 + 1) + ".1";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return address;
  }
  return {};
}

// A UDP socket bound at port 53 of a loopback address and never read, named by a
// resolv.conf bound over /etc/resolv.conf in this process's own mount namespace (the
// machine's stays as it was). A lookup then waits for its time limit, `timeout_s` seconds,
// for one try, and fails. `hosts`, when given, is bound over /etc/hosts the same way.
class SilentNameServer {
 public:
  explicit SilentNameServer(int timeout_s, std::optional<std::string> hosts = std::nullopt) {
    if (::unshare(CLONE_NEWNS) != 0) {
      why_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    // Nothing of what follows reaches the mounts of the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = std::string("making the mounts private: ") + std::strerror(errno);
      return;
    }
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    address_ = bind_own_loopback(fd_, 53, 53);
    if (address_.empty()) {
      why_ = "no loopback address with a free port 53";
      return;
    }
    write_file(dir_.path() / "resolv.conf", "nameserver " + address_ + "\noptions timeout:" +
                                                std::to_string(timeout_s) + " attempts:1\n");
    if (::mount((dir_.path() / "resolv.conf").c_str(), kResolvConf, nullptr, MS_BIND, nullptr) !=
        0) {
      why_ = std::string("binding resolv.conf: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    if (hosts) {
      write_file(dir_.path() / "hosts", *hosts);
      if (::mount((dir_.path() / "hosts").c_str(), kHosts, nullptr, MS_BIND, nullptr) != 0) {
        why_ = std::string("binding hosts: ") + std::strerror(errno);
        return;
      }
      hosts_mounted_ = true;
    }
  }
  ~SilentNameServer() {
    if (hosts_mounted_) ::umount2(kHosts, MNT_DETACH);
    if (mounted_) ::umount2(kResolvConf, MNT_DETACH);
    if (fd_ >= 0) ::close(fd_);
  }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  // Empty when it is in place, else what failed.
  const std::string& why() const { return why_; }
  // The queries received so far (they are read here, and never answered).
  size_t queries() {
    char buf[2048];
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++queries_;
    return queries_;
  }

 private:
  TempDir dir_;
  int fd_ = -1;
  std::string address_;
  std::string why_;
  bool mounted_ = false;
  bool hosts_mounted_ = false;
  size_t queries_ = 0;
};

// A TCP listener at port 80 of a loopback address of its own (port 80, as a WebSocket URL
// without a port has it), which notes when its first connection arrives and closes every one.
class FirstContact {
 public:
  FirstContact() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    address_ = bind_own_loopback(fd_, 80, 80);
    if (!address_.empty() && ::listen(fd_, 16) != 0) address_.clear();
    if (!address_.empty()) thread_ = std::thread([this] { serve(); });
  }
  ~FirstContact() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  FirstContact(const FirstContact&) = delete;
  FirstContact& operator=(const FirstContact&) = delete;

  // Empty when no address was free.
  const std::string& address() const { return address_; }
  // Waits (at most `limit`) for the first connection; the time it arrived.
  std::optional<Clock::time_point> wait_first(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (const auto at = first_.load(); at != Clock::time_point()) return at;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  void reset() { first_ = Clock::time_point(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      auto expected = Clock::time_point();
      first_.compare_exchange_strong(expected, Clock::now());
      ::close(conn);
    }
  }

  int fd_ = -1;
  std::string address_;
  std::atomic<Clock::time_point> first_{Clock::time_point()};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The latency test over WebSocket to servers given by name, whose lookups take longer than
// the latency connect's 18 s deadline: the connects end at their deadline, the lookups end
// later on the lookup threads, and the service goes on serving.
TEST(LookupE2e, LatencyTestOverWebSocketWithASilentNameServer) {
  E2eLock lock;
  constexpr int kLookupSeconds = 20;  // past the 18 s deadline of the latency connect
  SilentNameServer dns(kLookupSeconds);
  if (!dns.why().empty()) GTEST_SKIP() << "no silent name server: " << dns.why();
  TempDir home;
  // A stored server list counts from serial 4 on; two names, so the test runs.
  fs::create_directories(config_dir(home.path()));
  write_file(config_dir(home.path()) / "Quorvane2.toml",
             "serial = 4\n\n[options]\nallow-websocket = \"Y\"\n"
             "rendezvous-servers = \"first.quorvane.test,second.quorvane.test\"\n");
  ServiceProcess service(home.path());
  ASSERT_TRUE(service.wait_until_serving()) << service.output();
  RawClient client;
  ASSERT_TRUE(client.connect());
  ASSERT_EQ(request(client, R"({"t":"Config","c":["rendezvous_servers",null]})"),
            R"({"t":"Config","c":["rendezvous_servers","first.quorvane.test,second.quorvane.test"]})");

  const auto start = Clock::now();
  ASSERT_TRUE(client.send_frame(R"({"t":"TestRendezvousServer"})"));
  // Past the end of the lookups, with a margin: the service must still be there.
  while (Clock::now() - start < std::chrono::seconds(kLookupSeconds) + 3s) {
    ASSERT_TRUE(service.running())
        << "the service ended "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
        << " ms into the latency test: " << service.output();
    std::this_thread::sleep_for(100ms);
  }
  // The lookups went to the silent name server.
  EXPECT_GE(dns.queries(), 2u);
  const std::string servers =
      R"({"t":"Config","c":["rendezvous_servers","first.quorvane.test,second.quorvane.test"]})";
  EXPECT_EQ(request(client, R"({"t":"Config","c":["rendezvous_servers",null]})"), servers);
  RawClient later;
  ASSERT_TRUE(later.connect());
  EXPECT_EQ(request(later, R"({"t":"Config","c":["rendezvous_servers",null]})"), servers);
}

// The lookup threads of process `pid`, told by their name.
size_t lookup_threads(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = read_file(task.path() / "comm");
    if (name == "lookup\n") ++n;
  }
  return n;
}

// Four servers whose names the name server never answers, listed before one that /etc/hosts
// names: the lookups run side by side, so the good server is reached at once, over TCP and
// over WebSocket alike, and its latency is the network's, not the time the silent lookups
// took.
TEST(LookupE2e, SilentNamesDoNotDelayAGoodServer) {
  E2eLock lock;
  FirstContact good;
  ASSERT_FALSE(good.address().empty()) << "no loopback address with a free port 80";
  constexpr int kLookupSeconds = 5;
  SilentNameServer dns(kLookupSeconds, good.address() + " good.quorvane.test\n");
  if (!dns.why().empty()) GTEST_SKIP() << "no silent name server: " << dns.why();
  const std::string silent =
      "silent1.quorvane.test,silent2.quorvane.test,silent3.quorvane.test,silent4.quorvane.test";
  struct Case {
    const char* name;
    const char* websocket;
    std::string good;
  };
  const Case kCases[] = {
      {"direct", "N", "good.quorvane.test:80"},
      {"WebSocket", "Y", "good.quorvane.test"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    good.reset();
    TempDir home;
    fs::create_directories(config_dir(home.path()));
    write_file(config_dir(home.path()) / "Quorvane2.toml",
               std::string("serial = 4\n\n[options]\nallow-websocket = \"") + c.websocket +
                   "\"\nrendezvous-servers = \"" + silent + "," + c.good + "\"\n");
    ServiceProcess service(home.path());
    ASSERT_TRUE(service.wait_until_serving()) << service.output();
    RawClient client;
    ASSERT_TRUE(client.connect());
    const auto start = Clock::now();
    ASSERT_TRUE(client.send_frame(R"({"t":"TestRendezvousServer"})"));
    const auto reached = good.wait_first(std::chrono::seconds(3 * kLookupSeconds));
    ASSERT_TRUE(reached) << "the good server was never reached";
    EXPECT_LT(*reached - start, 1s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(*reached - start).count()
        << " ms";
    EXPECT_EQ(lookup_threads(service.pid()), 5u);
    // They end once they have been idle for 10 s after the silent lookups.
    if (std::string_view(c.name) == "direct") {
      size_t threads = 0;
      while (Clock::now() - start < std::chrono::seconds(kLookupSeconds + 10 + 8)) {
        threads = lookup_threads(service.pid());
        if (threads == 0) break;
        std::this_thread::sleep_for(200ms);
      }
      EXPECT_EQ(threads, 0u);
    }
    EXPECT_TRUE(service.running()) << service.output();
  }
}

}  // namespace
}  // namespace quorvane::testing
