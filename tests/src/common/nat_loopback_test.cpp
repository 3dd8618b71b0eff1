// The NAT test over the real transport, against a stand-in rendezvous server on loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/zel_common/src/config/options.h"
#include "libs/zel_common/src/config/proxy_settings.h"
#include "libs/zel_common/src/net/connect_settings.h"
#include "src/common/nat_test.h"
#include "tests/libs/zel_common/config/store_fixture.h"
#include "tests/src/common/rendezvous_fake.h"
#include "tests/test_support.h"

namespace libquorvane::common {
namespace {

namespace asio = boost::asio;
namespace cfg = zel_common::config;
using quorvane::testing::FakeRendezvous;
using quorvane::testing::framed;
using quorvane::testing::LogCapture;
using Behaviour = FakeRendezvous::Behaviour;

Behaviour answers() { return Behaviour{}; }
Behaviour closes() {
  Behaviour b;
  b.answer = false;
  return b;
}
Behaviour reports_port_plus(int32_t offset) {
  Behaviour b;
  b.port_offset = offset;
  return b;
}
Behaviour skips_first(int field25_messages) {
  Behaviour b;
  b.field25_first = field25_messages;
  return b;
}
Behaviour undecodable_first() {
  Behaviour b;
  b.sent_first = framed(std::string("\xAA\x01\x05\x08", 4));  // a member longer than the frame
  return b;
}
Behaviour answer_of(size_t bytes) {
  Behaviour b;
  b.answer_size = bytes;
  return b;
}

class NatLoopback : public ::testing::Test {
 protected:
  // context_ holds pointers to other members and a lambda that captures this, so it must not be
  // used after the fixture is gone. The connector is the real one; the settings request does
  // nothing.
  NatLoopback() {
    context_.store = &store_.store();
    context_.servers = &servers_;
    context_.connect = default_nat_connector(zel_common::ConnectSettings::from_store(store_.store()));
    context_.request_settings = []() -> asio::awaitable<void> { co_return; };
    // Records the pause instead of waiting, which keeps the tests fast and lets them check that
    // none was asked for.
    context_.sleep = [this](std::chrono::seconds s) { pauses_.push_back(s.count()); };
    context_.running = &running_;
  }
  void use_server(const std::string& server) {
    cfg::set_option("custom-rendezvous-server", server, store_.store());
  }
  // Runs one attempt to its end on the calling thread. io.run returns once no work is left, and by
  // then the completion handler has filled out. An exception from the coroutine is thrown again in
  // the handler and leaves through io.run, so an empty out is not read in that case.
  tl::expected<bool, zel_common::IoError> attempt() {
    asio::io_context io(1);
    std::optional<tl::expected<bool, zel_common::IoError>> out;
    asio::co_spawn(io, nat_test_attempt(context_), [&](std::exception_ptr e, auto r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    io.run();
    return std::move(*out);
  }

  cfg::testing::SettingsGuard settings_;
  // Must stay ahead of servers_, which is built from it; members are initialised in the order of
  // declaration.
  cfg::testing::TestStore store_;
  cfg::RendezvousServers servers_{store_.store(), "rs.test"};
  NatTestContext context_{};
  std::atomic<bool> running_{false};
  std::vector<int64_t> pauses_;
};

TEST_F(NatLoopback, TwoConnectionsFromOneLocalPortAreCompared) {
  struct Case {
    const char* name;
    Behaviour main, second;
    std::string result;
    int32_t nat_type;
    size_t second_connections;
  };
  const Case kCases[] = {
      {"same port reported twice", answers(), answers(), "true", 1, 1},
      {"different ports", answers(), reports_port_plus(1), "true", 2, 1},
      {"no answer: no second connection", closes(), answers(), "false", 0, 0},
      {"one field-25 message skipped", skips_first(1), skips_first(1), "true", 1, 1},
      {"two field-25 messages: no answer", skips_first(2), answers(), "false", 0, 0},
      {"undecodable frame ends the wait", undecodable_first(), answers(), "false", 0, 0},
      {"answer of 1 MiB", answer_of(kMaxNatFrame), answer_of(kMaxNatFrame), "true", 1, 1},
      {"answer over 1 MiB refused", answer_of(kMaxNatFrame + 1), answers(), "false", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    servers_.set_nat_type(0);
    FakeRendezvous fake(c.main, c.second);
    ASSERT_TRUE(fake.ok());
    use_server(fake.server());
    LogCapture log;
    const auto r = attempt();
    EXPECT_EQ(r ? (*r ? "true" : "false") : r.error().message(), c.result);
    EXPECT_EQ(servers_.get_nat_type(), c.nat_type);
    const auto main_seen = fake.seen(0);
    const auto second_seen = fake.seen(1);
    ASSERT_EQ(main_seen.size(), 1u);
    // NatProbeRequest with serial 3, framed: 14 | A2 01 02 08 03.
    EXPECT_EQ(main_seen[0].request, std::string("\x14\xA2\x01\x02\x08\x03", 6));
    ASSERT_EQ(second_seen.size(), c.second_connections);
    if (!second_seen.empty()) {
      EXPECT_EQ(second_seen[0].peer_port, main_seen[0].peer_port);  // the same local port
      EXPECT_EQ(second_seen[0].request, main_seen[0].request);
    }
    EXPECT_EQ(cfg::get_option("local-ip-addr", store_.store()), "127.0.0.1");
    const bool refused = c.main.answer_size > kMaxNatFrame;
    const bool answered = c.main.answer && c.main.field25_first < 2 && c.main.sent_first.empty();
    EXPECT_EQ(log.contains("Got nat response from " + fake.server() + ": port="),
              answered && !refused);
    EXPECT_EQ(log.contains("Refused a rendezvous frame: Too big packet"), refused);
  }
}

TEST_F(NatLoopback, ServerListOfTheAnswerIsStored) {
  Behaviour with_list;
  // The serial and the server list sent with the answer. The list is stored as one string joined
  // by commas, and the port comparison still runs, giving type 1.
  with_list.update = std::pair{9, std::vector<std::string>{"a.test", "b.test:1"}};
  FakeRendezvous fake(with_list, answers());
  ASSERT_TRUE(fake.ok());
  use_server(fake.server());
  ASSERT_TRUE(attempt());
  EXPECT_EQ(cfg::get_option("rendezvous-servers", store_.store()), "a.test,b.test:1");
  EXPECT_EQ(servers_.get_serial(), 9);
  EXPECT_EQ(servers_.get_nat_type(), 1);
}

// The frame limit in bytes, not in terms of the constant: an answer of exactly 1 MiB is
// taken with its port and server list, one byte more is refused, and an answer carrying
// the longest list that is kept (32 servers of 262 bytes) is taken.
TEST_F(NatLoopback, AnswersUpToOneMebibyteAreTaken) {
  std::vector<std::string> longest;
  for (int i = 0; i < 32; ++i) {
    std::string s = std::to_string(i) + ".";
    s.resize(262 - 5, 'n');
    longest.push_back(s + ".test");
  }
  std::string longest_joined;
  for (const auto& s : longest) longest_joined += (longest_joined.empty() ? "" : ",") + s;
  const std::vector<std::string> two = {"a.test", "b.test:1"};

  struct Case {
    const char* name;
    size_t answer_size;  // 0: the answer as it comes
    std::vector<std::string> servers;
    bool taken;
    std::string stored_servers;
  };
  const Case kCases[] = {
      {"1,048,576 bytes taken", 1'048'576, two, true, "a.test,b.test:1"},
      {"1,048,577 bytes refused", 1'048'577, two, false, ""},
      {"32 servers of 262 bytes taken", 0, longest, true, longest_joined},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    servers_.set_nat_type(0);
    servers_.set_serial(3);
    cfg::set_option("rendezvous-servers", "", store_.store());
    Behaviour b = answer_of(c.answer_size);
    b.update = std::pair{7, c.servers};
    FakeRendezvous fake(b, b);
    ASSERT_TRUE(fake.ok());
    use_server(fake.server());
    LogCapture log;
    const auto r = attempt();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.taken);
    EXPECT_EQ(fake.seen(1).size(), c.taken ? 1u : 0u);
    EXPECT_EQ(servers_.get_nat_type(), c.taken ? 1 : 0);
    EXPECT_EQ(log.contains("Got nat response from " + fake.server() +
                           ": port=" + std::to_string(fake.seen(0).at(0).peer_port)),
              c.taken);
    EXPECT_EQ(cfg::get_option("rendezvous-servers", store_.store()), c.stored_servers);
    EXPECT_EQ(servers_.get_serial(), c.taken ? 7 : 3);
    EXPECT_EQ(log.contains("Refused a rendezvous frame: Too big packet"), !c.taken);
  }
}

// Calls the thread function directly on the test's own thread. With a proxy or WebSocket set, type
// 2 is stored and the fake server sees no connection.
TEST_F(NatLoopback, ThreadStoresTheTypeOrTakesTheShortCut) {
  struct Case {
    const char* name;
    std::optional<cfg::Socks5Server> proxy;
    std::string websocket;
    int32_t nat_type;
    bool connected;
  };
  const Case kCases[] = {
      {"direct", std::nullopt, "", 1, true},
      {"proxy", cfg::Socks5Server{"127.0.0.1:1", "", ""}, "", 2, false},
      {"websocket", std::nullopt, "Y", 2, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeRendezvous fake(answers(), answers());
    ASSERT_TRUE(fake.ok());
    use_server(fake.server());
    // Both settings are written in each row, empty ones too, because the store is shared: the
    // proxy of the second row would otherwise still be set in the third.
    cfg::set_socks(c.proxy, store_.store());
    cfg::set_option("allow-websocket", c.websocket, store_.store());
    servers_.set_nat_type(0);
    nat_test_thread(context_);
    EXPECT_EQ(servers_.get_nat_type(), c.nat_type);
    EXPECT_EQ(fake.seen(0).empty(), !c.connected);
    // No row needs a retry, so no pause may have been asked for.
    EXPECT_TRUE(pauses_.empty());
  }
}

}  // namespace
}  // namespace libquorvane::common
