#include "src/common/rendezvous_latency.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "libs/zel_common/src/config/options.h"
#include "libs/zel_common/src/net/connect_settings.h"
#include "tests/libs/zel_common/config/store_fixture.h"

namespace libquorvane::common {
namespace {

namespace asio = boost::asio;
namespace cfg = zel_common::config;
using namespace std::chrono_literals;
using asio::ip::tcp;
using zel_common::IoError;
using zel_common::IoErrorKind;

// as_tuple delivers the timer's error code as a value instead of throwing it from the wait.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

class LatencyTest : public ::testing::Test {
 protected:
  void use_servers(const std::string& list) {
    cfg::set_option("rendezvous-servers", list, store_.store());
    servers_.set_serial(4);
  }
  std::string stored_server() {
    return store_.store().read_config2([](const cfg::Config2& c) { return c.rendezvous_server; });
  }

  cfg::testing::SettingsGuard settings_;
  cfg::testing::TestStore store_;
  // Built on store_.store(), so it has to stay declared after store_.
  cfg::RendezvousServers servers_{store_.store(), "rs.test"};
};

// The real connect on loopback: one server listening, one refusing.
TEST_F(LatencyTest, LiveServerBecomesTheStoredOneAndTheTableIsEmptiedAfterwards) {
  asio::io_context io;
  tcp::acceptor live(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string live_text = "127.0.0.1:" + std::to_string(live.local_endpoint().port());
  const std::string refusing = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  // Closed only after both ports were handed out, so the two numbers differ and nobody listens on
  // the first entry of the list.
  closed.close();
  use_servers(refusing + "," + live_text);

  LatencyTestContext context{
      &servers_, default_latency_connector(zel_common::ConnectSettings::from_store(store_.store()))};
  test_rendezvous_server(context);
  EXPECT_EQ(stored_server(), live_text);
  EXPECT_EQ(servers_.get_online_state(), 0);
}

TEST_F(LatencyTest, ServersAreMeasuredAtOnceUnderTheirListText) {
  use_servers("a.test,b.test:99,c.test");
  std::vector<std::string> targets;
  std::vector<uint64_t> limits;
  LatencyTestContext context{&servers_, [&](std::string target, uint64_t ms)
                                            -> asio::awaitable<tl::expected<void, IoError>> {
    targets.push_back(target);
    limits.push_back(ms);
    co_await pause(target == "a.test:21116" ? 300ms : 200ms);
    if (target == "c.test:21116") co_return tl::unexpected(IoError::deadline_elapsed());
    co_return tl::expected<void, IoError>{};
  }};
  const auto start = std::chrono::steady_clock::now();
  test_rendezvous_server(context);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 550ms);
  EXPECT_EQ(targets, (std::vector<std::string>{"a.test:21116", "b.test:99", "c.test:21116"}));
  EXPECT_EQ(limits, (std::vector<uint64_t>{18000, 18000, 18000}));  // a slow server has 18 s
  EXPECT_EQ(stored_server(), "b.test:99");
  EXPECT_EQ(servers_.get_online_state(), 0);
}

TEST_F(LatencyTest, ReportsReachTheTableAsTheyArrive) {
  use_servers("a.test,b.test");
  std::vector<int64_t> online_seen;
  // The captures live in the lambda object, not in the coroutine frame, so context must outlive
  // the whole run.
  LatencyTestContext context{&servers_, [&](std::string target, uint64_t)
                                            -> asio::awaitable<tl::expected<void, IoError>> {
    if (target == "b.test:21116") {
      co_await pause(200ms);
      online_seen.push_back(servers_.get_online_state());  // a.test has failed by now
    }
    co_return tl::unexpected(IoError::make(IoErrorKind::Other, "refused"));
  }};
  test_rendezvous_server(context);
  EXPECT_EQ(online_seen, std::vector<int64_t>{-1});
  EXPECT_EQ(stored_server(), "");
  EXPECT_EQ(servers_.get_online_state(), 0);
}

TEST_F(LatencyTest, OneServerIsNotMeasured) {
  struct Case {
    const char* name;
    std::string custom;
  };
  const Case kCases[] = {{"default server only", ""}, {"custom server", "c.test:1"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cfg::set_option("custom-rendezvous-server", c.custom, store_.store());
    // A known latency of 5 is planted first: a run that measured or reset anything would change
    // the online state checked below.
    servers_.update_latency("old.test", 5);
    int connects = 0;
    LatencyTestContext context{&servers_, [&](std::string, uint64_t)
                                              -> asio::awaitable<tl::expected<void, IoError>> {
      ++connects;
      co_return tl::expected<void, IoError>{};
    }};
    test_rendezvous_server(context);
    EXPECT_EQ(connects, 0);
    EXPECT_EQ(servers_.get_online_state(), 5);  // nothing measured, nothing reset
    servers_.reset_online();
  }
}

}  // namespace
}  // namespace libquorvane::common
