// The network tests of the real binary: an Options set that changes the direct-connection
// flag starts them, against a stand-in rendezvous server and coturn on loopback, and the
// NAT type reads back over IPC.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/service_process.h"
#include "tests/src/common/rendezvous_fake.h"
#include "tests/src/common/stun_test_servers.h"
#include "tests/test_support.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Optional;

constexpr const char* kOptionsAck = R"({"t":"Options","c":null})";
constexpr std::string_view kTestBegins = "Testing nat ...";

// The peak resident set of a process, from its status file.
long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

size_t count_of(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::optional<std::string> nat_type_when(RawClient& client, std::string_view expected) {
  std::optional<std::string> got;
  for (int i = 0; i < 200; ++i) {
    got = request(client, R"({"t":"NatType","c":null})");
    if (got == expected) break;
    std::this_thread::sleep_for(25ms);
  }
  return got;
}

// Sends `direct`, the set that makes connections direct again, until the NAT test it starts
// has begun; false when none did. The short cut's thread stores its type before it ends, and
// a test thread that finds another one working ends at once, so a change that lands in
// between starts nothing. Then `not_direct` undoes it and, after a pause that doubles each
// round, the change is made again.
bool make_direct_until_a_test_begins(RawClient& client, const std::filesystem::path& home,
                                     const std::string& direct, const std::string& not_direct) {
  // From the change to the test's first line; far more than a slow machine takes.
  constexpr auto kBeginLimit = 5s;
  auto pause = 250ms;
  for (int round = 0; round < 4; ++round, pause *= 2) {
    // Counted anew each round, so a line from an earlier round's late test is not taken for
    // this one's.
    const size_t before = count_of(read_service_logs(home), kTestBegins);
    if (request(client, direct) != kOptionsAck) return false;
    const auto until = std::chrono::steady_clock::now() + kBeginLimit;
    while (std::chrono::steady_clock::now() < until) {
      if (count_of(read_service_logs(home), kTestBegins) > before) return true;
      std::this_thread::sleep_for(20ms);
    }
    if (request(client, not_direct) != kOptionsAck) return false;
    std::this_thread::sleep_for(pause);  // room for the short cut this starts to end
  }
  return false;
}

TEST(NatTestE2e, OptionsSetThatChangesTheDirectFlagStartsTheTests) {
  E2eLock lock;
  TempDir home;
  std::optional<Turnserver> stun;
  if (Turnserver::available()) stun.emplace();
  ScopedEnv stun_env("QUORVANE_STUN_SERVERS",
                     stun && stun->ready() ? stun->server() : std::string("[::1]:9"));
  FakeRendezvous rendezvous({}, {});
  ASSERT_TRUE(rendezvous.ok());

  ServiceProcess service(home.path());
  ASSERT_TRUE(service.wait_until_serving()) << service.output();
  RawClient client;
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(request(client, R"({"t":"NatType","c":null})"), R"({"t":"NatType","c":0})");

  // Direct before, WebSocket after: the short cut, no connection.
  const std::string websocket =
      R"({"t":"Options","c":{"allow-websocket":"Y","custom-rendezvous-server":")" +
      rendezvous.server() + R"("}})";
  EXPECT_EQ(request(client, websocket), kOptionsAck);
  EXPECT_EQ(nat_type_when(client, R"({"t":"NatType","c":2})"), R"({"t":"NatType","c":2})");
  EXPECT_TRUE(rendezvous.seen(0).empty());

  // Direct again: two connections from one local port, the same port reported twice.
  ASSERT_TRUE(make_direct_until_a_test_begins(
      client, home.path(),
      R"({"t":"Options","c":{"custom-rendezvous-server":")" + rendezvous.server() + R"("}})",
      websocket));
  EXPECT_EQ(nat_type_when(client, R"({"t":"NatType","c":1})"), R"({"t":"NatType","c":1})");
  ASSERT_EQ(rendezvous.seen(0).size(), 1u);
  ASSERT_EQ(rendezvous.seen(1).size(), 1u);
  EXPECT_EQ(rendezvous.seen(0)[0].peer_port, rendezvous.seen(1)[0].peer_port);
  EXPECT_TRUE(wait_for_log(home.path(), "Tested nat type: ASYMMETRIC in "));
  EXPECT_THAT(request(client, R"({"t":"Options","c":null})"),
              Optional(HasSubstr(R"("local-ip-addr":"127.0.0.1")")));
  if (stun && stun->ready()) {
    EXPECT_TRUE(wait_for_log(
        home.path(), "Found public IPv6 address via STUN server " + stun->server() + ": [::1]:0"));
  }
}

// What the peak may grow by while the NAT test runs and refuses a frame: the sanitizer's
// allocator and shadow memory add their own to the test's threads, still far below the frame.
#if defined(QUORVANE_SANITIZED)
constexpr long kRefusedFramePeakKib = 32 * 1024;
#else
constexpr long kRefusedFramePeakKib = 8 * 1024;
#endif

// A rendezvous server that answers with a 60 MiB frame: refused at its header with one log
// line, before the service takes memory for it; the service stays up.
TEST(NatTestE2e, AnswerOverOneMiBIsRefusedAtItsHeader) {
  E2eLock lock;
  TempDir home;
  ScopedEnv stun_env("QUORVANE_STUN_SERVERS", std::string("[::1]:9"));
  FakeRendezvous::Behaviour huge;
  huge.answer_size = 60u << 20;
  FakeRendezvous rendezvous(huge, {});
  ASSERT_TRUE(rendezvous.ok());

  ServiceProcess service(home.path());
  ASSERT_TRUE(service.wait_until_serving()) << service.output();
  RawClient client;
  ASSERT_TRUE(client.connect());
  const long peak_before = peak_rss_kib(service.pid());
  ASSERT_GT(peak_before, 0);

  // Not direct, then direct: the short cut stores SYMMETRIC, then one attempt reaches the
  // server, and with a type stored the thread ends after it.
  const std::string websocket = R"({"t":"Options","c":{"allow-websocket":"Y"}})";
  EXPECT_EQ(request(client, websocket), kOptionsAck);
  EXPECT_EQ(nat_type_when(client, R"({"t":"NatType","c":2})"), R"({"t":"NatType","c":2})");
  ASSERT_TRUE(make_direct_until_a_test_begins(
      client, home.path(),
      R"({"t":"Options","c":{"custom-rendezvous-server":")" + rendezvous.server() + R"("}})",
      websocket));
  ASSERT_TRUE(wait_for_log(home.path(), "Refused a rendezvous frame: Too big packet"));
  std::this_thread::sleep_for(300ms);

  EXPECT_TRUE(service.running());
  EXPECT_EQ(request(client, R"({"t":"NatType","c":null})"), R"({"t":"NatType","c":2})");
  EXPECT_EQ(rendezvous.seen(0).size(), 1u);
  EXPECT_TRUE(rendezvous.seen(1).empty());  // no answer: the second server is not tried
  EXPECT_EQ(count_of(read_service_logs(home.path()), "Refused a rendezvous frame"), 1u);
  EXPECT_LT(peak_rss_kib(service.pid()) - peak_before, kRefusedFramePeakKib);
}

}  // namespace
}  // namespace quorvane::testing
