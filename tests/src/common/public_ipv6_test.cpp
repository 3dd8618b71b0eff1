/*
 * Exercises the public IPv6 probe against a real turnserver where one is installed, and against
 * scripted STUN servers for the answers, delays and silences a real one would not give on demand.
 * The run helpers drive a coroutine to its end on a private io_context, and quick() shortens the
 * limits. Single queries are checked by their returned value, whole probe runs by the stored
 * address, the log and the number of requests that reached a server.
 */
#include "src/common/public_ipv6.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>

#include "tests/src/common/stun_test_servers.h"
#include "tests/test_support.h"

namespace libquorvane::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorvane::testing::FakeStunServer;
using quorvane::testing::LogCapture;
using quorvane::testing::Turnserver;
using Mode = FakeStunServer::Mode;

// Short limits, so that silence costs little.
StunClientSettings quick() {
  StunClientSettings s;
  s.limit = 1200ms;
  s.retransmit = 200ms;
  return s;
}

// io.run() returns only when no work is left, so anything the coroutine leaves pending adds to the
// time a test measures.
template <typename T>
T run(asio::awaitable<T> op) {
  asio::io_context io(1);
  std::optional<T> out;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return std::move(*out);
}

// Separate overload because a void coroutine's completion handler receives no value, and there is
// no optional<void>.
void run(asio::awaitable<void> op) {
  asio::io_context io(1);
  asio::co_spawn(io, std::move(op), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// Folds success and failure into one string, so a table can hold either as its expected text.
std::string describe(const tl::expected<StunQueryResult, std::string>& r) {
  return r ? r->address.to_string() + " from " + r->server : "error: " + r.error();
}

TEST(PublicIpv6, RealStunServerReportsOurAddress) {
  if (!Turnserver::available()) GTEST_SKIP() << "turnserver (coturn) is not installed";
  Turnserver stun;
  ASSERT_TRUE(stun.ready());
  PublicIpv6 probe({stun.server()}, quick());
  auto result = run(probe.query_stun_server(stun.server()));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->server, stun.server());
  // The source port is chosen by the system, so only the address and a nonzero port can be
  // checked.
  EXPECT_TRUE(result->address.to_string().starts_with("[::1]:")) << describe(result);
  EXPECT_NE(result->address.port, 0);

  LogCapture log;
  run(probe.run_public_ipv6_test());
  ASSERT_TRUE(probe.address());
  // The query reports a port, but the probe keeps the address with port 0.
  EXPECT_EQ(probe.address()->to_string(), "[::1]:0");
  EXPECT_TRUE(log.contains("Found public IPv6 address via STUN server " + stun.server() + ": [::1]:0"));
  // ::1 is the source address towards ::1, and it is not global: the local method is silent.
  EXPECT_FALSE(log.contains("locally"));
  EXPECT_FALSE(log.contains("Failed"));
}

TEST(PublicIpv6, OneQueryAgainstScriptedServers) {
  struct Case {
    const char* name;
    Mode mode;
    std::chrono::milliseconds delay;
    std::string expected;
  };
  // With the limit of 1200 ms, an answer after 500 ms counts and one after 1500 ms does not. A
  // foreign transaction id or a wrong source socket ends in the deadline error, so such packets
  // are ignored rather than failing the query at once. An error response does end it with its own
  // text.
  const Case kCases[] = {
      {"IPv6 answer", Mode::AnswerV6, 0ms, "[2001:db8::9]:5000"},
      {"late answer within the limit", Mode::AnswerV6, 500ms, "[2001:db8::9]:5000"},
      {"IPv4 answer", Mode::AnswerV4, 0ms,
       "error: STUN server returned non-IPv6 address: 192.0.2.9:5000"},
      {"silence", Mode::Silent, 0ms, "error: deadline has elapsed"},
      {"answer later than the limit", Mode::AnswerV6, 1500ms, "error: deadline has elapsed"},
      {"foreign transaction id", Mode::ForeignId, 0ms, "error: deadline has elapsed"},
      {"answer from another socket", Mode::OtherSocket, 0ms, "error: deadline has elapsed"},
      {"error response", Mode::ErrorResponse, 0ms, "error: STUN error response 400 Bad"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeStunServer fake(c.mode, c.delay);
    PublicIpv6 probe({fake.server()}, quick());
    const auto result = run(probe.query_stun_server(fake.server()));
    if (result) {
      EXPECT_EQ(result->server, fake.server());
    }
    EXPECT_EQ(result ? result->address.to_string() : describe(result), c.expected);
  }
}

TEST(PublicIpv6, UnansweredRequestIsRepeatedWithOneTransactionId) {
  FakeStunServer fake(Mode::Silent);
  PublicIpv6 probe({fake.server()}, quick());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(probe.query_stun_server(fake.server())));
  const auto took = std::chrono::steady_clock::now() - start;
  // The query must wait out its whole limit and not give up after an unanswered request.
  EXPECT_GE(took, 1200ms);
  EXPECT_LT(took, 3000ms);
  EXPECT_GE(fake.requests(), 5);  // 0, 200, ..., 1000 ms
  // Leaves room for timing around the deadline beyond the six expected sends.
  EXPECT_LE(fake.requests(), 7);
  EXPECT_TRUE(fake.one_transaction());
}

TEST(PublicIpv6, ServerWithoutIpv6AddressFailsItsQueryAndTheLocalMethod) {
  FakeStunServer fake(Mode::AnswerV6);
  // The IPv4 address comes first in the list: the local method's error names it, while the query
  // to the second server still succeeds and supplies the address.
  PublicIpv6 probe({"127.0.0.1:3478", fake.server()}, quick());
  EXPECT_EQ(describe(run(probe.query_stun_server("127.0.0.1:3478"))),
            "error: Failed to resolve STUN ipv6 server address: 127.0.0.1:3478");
  LogCapture log;
  run(probe.run_public_ipv6_test());
  EXPECT_TRUE(log.contains(
      "Failed to bind IPv6 socket: Failed to resolve STUN ipv6 server address: 127.0.0.1:3478"));
  ASSERT_TRUE(probe.address());
  EXPECT_EQ(probe.address()->to_string(), "[2001:db8::9]:0");
}

TEST(PublicIpv6, FirstAnswerWinsAndTheOthersAreAbandoned) {
  if (!Turnserver::available()) GTEST_SKIP() << "turnserver (coturn) is not installed";
  Turnserver stun;
  ASSERT_TRUE(stun.ready());
  // Silent servers on both sides of the answering one, so the winner is neither the first nor the
  // last in the list.
  FakeStunServer first(Mode::Silent), third(Mode::Silent);
  StunClientSettings settings = quick();
  // Raised well above the 2000 ms bound below, so the silent queries cannot end by their own
  // timeout within it.
  settings.limit = 5000ms;
  PublicIpv6 probe({first.server(), stun.server(), third.server()}, settings);
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  run(probe.run_public_ipv6_test());
  // run() would wait for pending queries, so finishing early shows that the losers were cancelled
  // and not just ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  EXPECT_TRUE(log.contains("via STUN server " + stun.server() + ": [::1]:0"));
  std::this_thread::sleep_for(100ms);  // requests sent before the end may still be in flight
  const int first_requests = first.requests();
  // Three retransmit intervals of 200 ms, enough for a query still alive to show itself.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(first.requests(), first_requests);  // nothing goes out after the end
}

TEST(PublicIpv6, AllQueriesFailingLogTheLastError) {
  // The two fail at different times, the IPv4 answer at once and the silence after 1200 ms, which
  // makes the deadline error the last one.
  FakeStunServer v4(Mode::AnswerV4), silent(Mode::Silent);
  PublicIpv6 probe({v4.server(), silent.server()}, quick());
  LogCapture log;
  run(probe.run_public_ipv6_test());
  EXPECT_FALSE(probe.address());
  EXPECT_TRUE(log.contains("Failed to get public IPv6 address: deadline has elapsed"));
  // A failed run is recorded as an attempt too.
  EXPECT_TRUE(probe.last_attempt());
}

TEST(PublicIpv6, AttemptsAreSixtySecondsApart) {
  FakeStunServer fake(Mode::AnswerV6);
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  // The clock is captured by reference, so advancing now moves the probe's time without sleeping.
  PublicIpv6 probe({fake.server()}, quick(), [&] { return now; });
  struct Step {
    const char* name;
    std::chrono::seconds advance;
    bool reset;
    // Running total over the steps, not the requests of one step.
    int requests_after;
  };
  // The advances add up to 0, 30, 59 and 60 s after the first attempt. The interval ends at
  // exactly 60 s, and the last step gets through with no time passed because of the reset.
  const Step kSteps[] = {
      {"first attempt", 0s, false, 1},
      {"30 s later", 30s, false, 1},
      {"59 s after the first", 29s, false, 1},
      {"60 s after the first", 1s, false, 2},
      {"at once, after a reset", 0s, true, 3},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    now += s.advance;
    if (s.reset) probe.reset_last_attempt();
    LogCapture log;
    run(probe.run_public_ipv6_test());
    EXPECT_EQ(fake.requests(), s.requests_after);
    // A skipped attempt must log nothing. Those are the steps where time has moved but the total
    // is still 1; the first step also has total 1, but its advance is 0.
    EXPECT_EQ(log.lines().empty(), s.requests_after == 1 && s.advance > 0s);
  }
}

// A null, empty or commas-only list falls back to the defaults; empty entries between real ones
// are dropped.
TEST(PublicIpv6, ServerListAndAddressRange) {
  EXPECT_EQ(parse_stun_servers(nullptr), default_stun_servers());
  EXPECT_EQ(parse_stun_servers(""), default_stun_servers());
  EXPECT_EQ(parse_stun_servers(",,"), default_stun_servers());
  EXPECT_EQ(parse_stun_servers("[::1]:1,,[::1]:2"),
            (std::vector<std::string>{"[::1]:1", "[::1]:2"}));
  ASSERT_EQ(default_stun_servers().size(), 3u);
  EXPECT_TRUE(default_stun_servers()[0].ends_with(":19302"));
  EXPECT_TRUE(default_stun_servers()[1].ends_with(":3478"));
  EXPECT_TRUE(default_stun_servers()[2].ends_with(":3478"));

  struct Case {
    std::array<uint8_t, 16> ip;
    bool global;
  };
  // Global means that the top three bits are 001, so the first byte runs from 0x20 to 0x3f; 0x1f
  // and 0x40 lie just outside. Bytes not listed are zero.
  const Case kCases[] = {
      {{0x20, 0x01, 0x0d, 0xb8}, true},
      {{0x3f, 0xff}, true},
      {{0x40}, false},
      {{0x1f, 0xff}, false},
      {{0xfc}, false},        // unique local
      {{0xfe, 0x80}, false},  // link local
      {{0xff, 0x02}, false},  // multicast
      {{}, false},            // unspecified
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
  };
  for (const auto& c : kCases) {
    StunAddress a{StunAddress::Family::V6, c.ip, 0};
    SCOPED_TRACE(a.to_string());
    EXPECT_EQ(is_global_unicast_v6(a), c.global);
  }
  // The first byte would pass, so it is the family that rejects this one.
  EXPECT_FALSE(is_global_unicast_v6(StunAddress{StunAddress::Family::V4, {0x20}, 0}));
}

}  // namespace
}  // namespace libquorvane::common
