// Name lookups that outlast their deadline, against the real binary: the test process (root)
// enters a mount namespace of its own in which /etc/resolv.conf names a name server on
// loopback that never answers, and the service it starts inherits that namespace.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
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

// A UDP socket bound at port 53 of a loopback address and never read, named by a
// resolv.conf bound over /etc/resolv.conf in this process's own mount namespace (the
// machine's stays as it was). A lookup then waits for its time limit, `timeout_s` seconds,
// for one try, and fails.
class SilentNameServer {
 public:
  explicit SilentNameServer(int timeout_s) {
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
    for (int i = 0; i < 50 && address_.empty(); ++i) {
      const std::string address = "127.53." + std::to_string((::getpid() + i) % 250 + 1) + ".1";
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) address_ = address;
    }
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
  }
  ~SilentNameServer() {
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
  size_t queries_ = 0;
};

// The latency test over WebSocket to servers given by name, whose lookups take longer than
// the latency connect's 18 s deadline: the connects end at their deadline, the lookups end
// later on the lookup workers (both of them busy), and the service goes on serving.
TEST(LookupE2e, LatencyTestOverWebSocketWithASilentNameServer) {
  E2eLock lock;
  constexpr int kLookupSeconds = 20;  // past the 18 s deadline of the latency connect
  SilentNameServer dns(kLookupSeconds);
  if (!dns.why().empty()) GTEST_SKIP() << "no silent name server: " << dns.why();
  TempDir home;
  // A stored server list counts from serial 4 on; two names, so the test runs (and both
  // lookup workers are taken).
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

}  // namespace
}  // namespace quorvane::testing
