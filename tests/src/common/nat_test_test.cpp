#include "src/common/nat_test.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>

#include "libs/zel_common/src/config/options.h"
#include "libs/zel_common/src/config/proxy_settings.h"
#include "src/common/network_trigger.h"
#include "src/common/option_reader.h"
#include "src/common/options_change_guard.h"
#include "tests/libs/zel_common/config/store_fixture.h"
#include "tests/src/common/fake_jobs.h"
#include "tests/src/common/rendezvous_fake.h"
#include "tests/test_support.h"

namespace libquorvane::common {
namespace {

namespace asio = boost::asio;
namespace cfg = zel_common::config;
using quorvane::testing::LogCapture;
using zel_common::IoError;
using zel_common::IoErrorKind;
using zel_common::SocketAddr;

// What one scripted connection does.
struct Script {
  // Checked before a connection object exists, so the other two fields have no effect when this is
  // set.
  bool connect_fails = false;
  bool send_fails = false;
  std::optional<RendezvousAnswer> reply;  // none: no answer
};

// Also used when the script queue is empty, so a test that queues nothing sees every connect fail.
const Script kRefused{true, false, std::nullopt};

struct Connect {
  std::string server;
  // Empty on the first connection; on the second it must be the address the first one reported.
  std::optional<SocketAddr> local;
  bool operator==(const Connect&) const = default;
};

class ScriptedConnection final : public NatProbeConnection {
 public:
  ScriptedConnection(Script script, SocketAddr local, std::vector<int32_t>* serials,
                     std::vector<uint64_t>* read_limits)
      : script_(std::move(script)), local_(local), serials_(serials), read_limits_(read_limits) {}
  SocketAddr local_addr() const override { return local_; }
  asio::awaitable<tl::expected<void, IoError>> send_nat_probe(int32_t serial) override {
    serials_->push_back(serial);
    if (script_.send_fails) co_return tl::unexpected(IoError::make(IoErrorKind::Other, "broken pipe"));
    co_return tl::expected<void, IoError>{};
  }
  asio::awaitable<std::optional<RendezvousAnswer>> next_reply(uint64_t limit_ms) override {
    read_limits_->push_back(limit_ms);
    co_return script_.reply;
  }

 private:
  Script script_;
  SocketAddr local_;
  std::vector<int32_t>* serials_;
  std::vector<uint64_t>* read_limits_;
};

NatProbeAnswer port(int32_t p) {
  return NatProbeAnswer{p, std::nullopt};
}

class NatTest : public ::testing::Test {
 protected:
  NatTest() {
    context_.store = &store_.store();
    context_.servers = &servers_;
    context_.connect = [this](std::string server, std::optional<SocketAddr> local, uint64_t ms)
        -> asio::awaitable<tl::expected<std::unique_ptr<NatProbeConnection>, IoError>> {
      EXPECT_EQ(ms, 18000u);
      connects_.push_back({server, local});
      Script s = scripts_.empty() ? kRefused : scripts_.front();
      if (!scripts_.empty()) scripts_.pop_front();
      if (s.connect_fails) {
        co_return tl::unexpected(IoError::make(IoErrorKind::Other, "Failed to connect to " + server));
      }
      co_return std::make_unique<ScriptedConnection>(std::move(s), local_, &serials_,
                                                     &read_limits_);
    };
    context_.request_settings = [this]() -> asio::awaitable<void> {
      ++settings_requests_;
      co_return;
    };
    context_.sleep = [this](std::chrono::seconds s) { pauses_.push_back(s.count()); };
    context_.running = &running_;
  }

  // Runs one attempt to its end on a private io_context. run() returns once no work is left, by
  // which time the completion handler has filled out, so the dereference below has a value.
  tl::expected<bool, IoError> attempt() {
    asio::io_context io(1);
    std::optional<tl::expected<bool, IoError>> out;
    asio::co_spawn(io, nat_test_attempt(context_), [&](std::exception_ptr e, auto r) {
      // Rethrowing here carries an exception out of io.run() into the test instead of losing it.
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    io.run();
    return std::move(*out);
  }

  cfg::testing::SettingsGuard settings_;
  cfg::testing::TestStore store_;
  cfg::RendezvousServers servers_{store_.store(), "rs.test"};
  NatTestContext context_{};
  std::atomic<bool> running_{false};
  std::deque<Script> scripts_;
  std::vector<Connect> connects_;
  std::vector<int32_t> serials_;
  std::vector<uint64_t> read_limits_;
  std::vector<int64_t> pauses_;
  int settings_requests_ = 0;
  SocketAddr local_ = SocketAddr::v4({192, 0, 2, 10}, 40000);
};

TEST_F(NatTest, AttemptComparesThePortsOfTwoConnectionsFromOneLocalAddress) {
  struct Case {
    const char* name;
    std::vector<Script> scripts;
    std::string result;  // "true", "false" or the error text
    int32_t nat_type;
    size_t connects;
  };
  const Case kCases[] = {
      {"same port", {{false, false, port(40000)}, {false, false, port(40000)}}, "true", 1, 2},
      {"different ports", {{false, false, port(40000)}, {false, false, port(40001)}}, "true", 2, 2},
      {"no first answer", {{false, false, std::nullopt}}, "false", 0, 1},
      {"no second answer", {{false, false, port(40000)}, {false, false, std::nullopt}}, "false", 0, 2},
      {"other message first", {{false, false, OtherAnswer{}}, {false, false, port(40000)}}, "false", 0, 2},
      {"port 0", {{false, false, port(0)}, {false, false, port(0)}}, "false", 0, 2},
      {"negative port", {{false, false, port(-3)}, {false, false, port(-3)}}, "false", 0, 2},
      {"first connect fails", {kRefused}, "Failed to connect to rs.test:21116", 0, 1},
      {"second connect fails", {{false, false, port(1)}, kRefused}, "Failed to connect to rs.test:21115", 0, 2},
      {"send fails", {{false, true, std::nullopt}}, "broken pipe", 0, 1},
  };
  const char* kNames[] = {"UNKNOWN_NAT", "ASYMMETRIC", "SYMMETRIC"};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    servers_.set_nat_type(0);
    scripts_.assign(c.scripts.begin(), c.scripts.end());
    connects_.clear();
    LogCapture log;
    const auto r = attempt();
    EXPECT_EQ(r ? (*r ? "true" : "false") : r.error().message(), c.result);
    EXPECT_EQ(servers_.get_nat_type(), c.nat_type);
    ASSERT_EQ(connects_.size(), c.connects);
    EXPECT_EQ(connects_[0], (Connect{"rs.test:21116", std::nullopt}));
    if (c.connects == 2) {
      EXPECT_EQ(connects_[1], (Connect{"rs.test:21115", local_}));
    }
    EXPECT_TRUE(log.contains("Testing nat ..."));
    EXPECT_EQ(log.contains(std::string("Tested nat type: ") + kNames[c.nat_type] + " in "), c.nat_type != 0);
    EXPECT_EQ(cfg::get_option("local-ip-addr", store_.store()),
              c.result.starts_with("Failed to connect to rs.test:21116") ? "" : "192.0.2.10");
    cfg::set_option("local-ip-addr", "", store_.store());
  }
  EXPECT_EQ(serials_.front(), 3);  // a serial below 4 is sent as 3
  // Every answer is awaited for 18 s, as every connect is given 18 s.
  ASSERT_FALSE(read_limits_.empty());
  for (uint64_t ms : read_limits_) EXPECT_EQ(ms, 18000u);
}

// The list as stored is what get_rendezvous_servers gives back: it splits at every ",".
TEST_F(NatTest, ServerListOfTheAnswerIsStoredWithItsSerial) {
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    std::string stored;
    int32_t port = 40000;
  };
  const std::string longest(262, 'a');
  const std::string too_long(263, 'a');
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("s" + std::to_string(i) + ".test");
  std::string first32;
  for (int i = 0; i < 32; ++i) first32 += (i ? ",s" : "s") + std::to_string(i) + ".test";
  // 40 entries of 15 comma-joined names: 600 servers once the text is split.
  std::vector<std::string> joined_entries;
  std::string first32_names;
  for (int e = 0; e < 40; ++e) {
    std::string entry;
    for (int k = 0; k < 15; ++k) {
      const std::string name = "n" + std::to_string(e * 15 + k) + ".test";
      entry += (k ? "," : "") + name;
      if (e * 15 + k < 32) first32_names += (e + k ? "," : "") + name;
    }
    joined_entries.push_back(entry);
  }
  const Case kCases[] = {
      {"two servers", {"s1.x", "s2.x"}, "s1.x,s2.x"},
      {"no server removes the option", {}, ""},
      {"too long an entry is dropped", {"a.x", too_long, "b.x"}, "a.x,b.x"},
      {"an entry of 262 bytes is kept", {longest}, longest},
      {"at most 32 entries", many, first32},
      {"entries are cut at their commas", {"a.x,b.x", "c.x"}, "a.x,b.x,c.x"},
      {"comma-joined names count one by one", joined_entries, first32_names},
      {"empty entries and pieces are left out", {"", "a.x,,b.x,", ",", "c.x"}, "a.x,b.x,c.x"},
      {"too long a piece is dropped", {"a.x," + too_long + ",b.x"}, "a.x,b.x"},
      {"stored also when the port is 0", {"z.x"}, "z.x", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cfg::set_option("rendezvous-servers", "old.x", store_.store());
    servers_.set_serial(0);
    NatProbeAnswer answer{c.port, std::pair{7, c.servers}};
    scripts_.assign({{false, false, answer}, {false, false, port(40000)}});
    ASSERT_TRUE(attempt());
    EXPECT_EQ(cfg::get_option("rendezvous-servers", store_.store()), c.stored);
    EXPECT_EQ(servers_.get_serial(), 7);
    EXPECT_LE(servers_.get_rendezvous_servers().size(), kMaxReceivedServers);
  }
}

TEST(NatTestServers, ReceivedListIsBoundedAsItWillBeReadBack) {
  std::vector<std::string> flood(100000, "");
  flood.push_back(std::string(5000, ','));
  flood.push_back("last.x");
  EXPECT_EQ(bound_received_servers(std::move(flood)), std::vector<std::string>{"last.x"});
  std::vector<std::string> commas{std::string(1000, ',') + "a.x,b.x"};
  EXPECT_EQ(bound_received_servers(std::move(commas)), (std::vector<std::string>{"a.x", "b.x"}));
}

// next_rendezvous_reply over scripted frames.
class RendezvousReply : public ::testing::Test {
 protected:
  static zel_common::NextFrame frame_of(const std::string& bytes) {
    return zel_common::Frame(bytes.begin(), bytes.end());
  }
  std::optional<zel_common::RendezvousEnvelope> reply(std::deque<zel_common::NextFrame> frames,
                                                      std::optional<uint64_t> limit_ms) {
    limits_.clear();
    FrameRead read = [&](uint64_t ms) -> asio::awaitable<zel_common::NextFrame> {
      limits_.push_back(ms);
      if (frames.empty()) co_return std::nullopt;  // as after a time-out
      auto next = std::move(frames.front());
      frames.pop_front();
      co_return next;
    };
    asio::io_context io(1);
    std::optional<std::optional<zel_common::RendezvousEnvelope>> out;
    asio::co_spawn(io, next_rendezvous_reply(read, limit_ms), [&](std::exception_ptr e, auto r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    io.run();
    return std::move(*out);
  }
  std::vector<uint64_t> limits_;
};

TEST_F(RendezvousReply, FirstAnswerThatIsNotSkippedOrNone) {
  const std::string answer = quorvane::testing::nat_probe_response(40000, std::nullopt);
  const std::string skipped = quorvane::testing::field25_envelope();
  const std::string undecodable("\xAA\x01\x05\x08", 4);
  const auto too_big = tl::unexpected(IoError::make(IoErrorKind::InvalidData, "Too big packet"));
  const auto reset = tl::unexpected(IoError::make(IoErrorKind::Other, "Connection reset by peer"));
  struct Case {
    const char* name;
    std::deque<zel_common::NextFrame> frames;
    bool answered;
    size_t reads;
    bool logged;  // the one line for a refused frame
  };
  const Case kCases[] = {
      {"an answer", {frame_of(answer)}, true, 1, false},
      {"one skipped, then an answer", {frame_of(skipped), frame_of(answer)}, true, 2, false},
      {"two skipped: none", {frame_of(skipped), frame_of(skipped), frame_of(answer)}, false, 2, false},
      {"undecodable frame ends the wait", {frame_of(undecodable), frame_of(answer)}, false, 1, false},
      {"undecodable after a skipped one", {frame_of(skipped), frame_of(undecodable)}, false, 2, false},
      {"no frame in time", {}, false, 1, false},
      {"failed read", {reset, frame_of(answer)}, false, 1, false},
      {"frame refused as too big", {too_big, frame_of(answer)}, false, 1, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const auto r = reply(c.frames, std::nullopt);
    EXPECT_EQ(r.has_value(), c.answered);
    if (r) {
      EXPECT_NE(r->get<zel_common::NatProbeResponse>(), nullptr);
    }
    EXPECT_EQ(limits_.size(), c.reads);
    EXPECT_EQ(log.lines().size(), c.logged ? 1u : 0u);
    EXPECT_EQ(log.contains("Refused a rendezvous frame: Too big packet"), c.logged);
  }
}

TEST_F(RendezvousReply, EachReadHasTheLimitOr18Seconds) {
  const std::string skipped = quorvane::testing::field25_envelope();
  reply({frame_of(skipped), frame_of(skipped)}, std::nullopt);
  EXPECT_EQ(limits_, (std::vector<uint64_t>{18000, 18000}));
  reply({frame_of(skipped), frame_of(skipped)}, 250);
  EXPECT_EQ(limits_, (std::vector<uint64_t>{250, 250}));
}

TEST_F(NatTest, LocalAddressIsStoredWithoutItsPort) {
  struct Case {
    SocketAddr local;
    std::string stored;
  };
  // An IPv4-mapped address keeps its ::ffff: form and is not reduced to 1.2.3.4.
  const Case kCases[] = {
      {SocketAddr::v4({10, 1, 2, 3}, 5), "10.1.2.3"},
      {SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 6), "2001:db8::5"},
      {SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, 7), "::ffff:1.2.3.4"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    local_ = c.local;
    // One connection without an answer is enough, because the address is stored before the reply
    // matters. The attempt then yields the value false, which the ASSERT below accepts as it is no
    // error.
    scripts_.assign({{false, false, std::nullopt}});
    ASSERT_TRUE(attempt());
    EXPECT_EQ(cfg::get_option("local-ip-addr", store_.store()), c.stored);
  }
}

TEST_F(NatTest, ProxyOrWebSocketGivesSymmetricWithoutAConnection) {
  struct Case {
    const char* name;
    std::optional<cfg::Socks5Server> proxy;
    std::string websocket;
    bool shortcut;
  };
  const Case kCases[] = {
      {"proxy", cfg::Socks5Server{"127.0.0.1:1080", "", ""}, "", true},
      {"websocket Y", std::nullopt, "Y", true},
      {"websocket y", std::nullopt, "y", false},
      {"websocket Yes", std::nullopt, "Yes", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cfg::set_socks(c.proxy, store_.store());
    cfg::set_option("allow-websocket", c.websocket, store_.store());
    servers_.set_nat_type(0);
    connects_.clear();
    scripts_.assign({{false, false, port(9)}, {false, false, port(9)}});
    nat_test_thread(context_);
    EXPECT_EQ(servers_.get_nat_type(), c.shortcut ? 2 : 1);
    EXPECT_EQ(connects_.empty(), c.shortcut);
    EXPECT_FALSE(running_.load());
    EXPECT_EQ(direct_connection_allowed(StoreOptionReader(store_.store(), servers_)), !c.shortcut);
  }
  EXPECT_EQ(settings_requests_, 4);
}

TEST_F(NatTest, ThreadRetriesWithGrowingPausesUntilATypeIsStored) {
  // A refused first connect uses up one script per attempt; the eleventh attempt takes the two
  // that follow.
  for (int i = 0; i < 10; ++i) scripts_.push_back(kRefused);
  scripts_.push_back({false, false, port(5)});
  scripts_.push_back({false, false, port(6)});
  LogCapture log;
  nat_test_thread(context_);
  // Each pause is twice the last plus one, capped at 300: 127 gives 255, and 255 would give 511
  // but becomes 300. Ten failures make ten pauses, with none after the success.
  EXPECT_EQ(pauses_, (std::vector<int64_t>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300}));
  EXPECT_EQ(servers_.get_nat_type(), 2);
  EXPECT_FALSE(running_.load());
  int errors = 0;
  for (const auto& l : log.lines()) {
    if (l.message == "test nat: Failed to connect to rs.test:21116") {
      ++errors;
      EXPECT_EQ(l.level, zel_common::log::Level::Error);
      EXPECT_EQ(l.target, "libquorvane::common");
    }
  }
  EXPECT_EQ(errors, 10);
}

// A failure is retried only while no type is known; here type 1 is already stored, so there is no
// pause and no second connect.
TEST_F(NatTest, ThreadEndsAfterOneFailedAttemptWhenATypeWasStoredBefore) {
  servers_.set_nat_type(1);
  LogCapture log;
  nat_test_thread(context_);  // every connect fails
  EXPECT_EQ(connects_.size(), 1u);
  EXPECT_TRUE(pauses_.empty());
  EXPECT_TRUE(log.contains("test nat: Failed to connect to rs.test:21116"));
  EXPECT_FALSE(running_.load());
}

TEST_F(NatTest, SecondThreadEndsAtOnceWhileOneIsWorking) {
  running_ = true;
  nat_test_thread(context_);
  EXPECT_TRUE(connects_.empty());
  EXPECT_EQ(settings_requests_, 0);
  // The flag belongs to the run already working, so the one that gives up must not lower it.
  EXPECT_TRUE(running_.load());
}

TEST_F(NatTest, TriggerStartsTheNetworkTestsOnlyWhenTheDirectFlagChanged) {
  struct Case {
    const char* name;
    std::optional<cfg::Socks5Server> proxy;
    std::string websocket;
    bool old_direct;
    bool started;
  };
  const Case kCases[] = {
      {"direct before and now", std::nullopt, "", true, false},
      {"direct now, not before", std::nullopt, "N", false, true},
      {"proxy now, direct before", cfg::Socks5Server{"127.0.0.1:1080", "", ""}, "", true, true},
      {"websocket now, not direct before", std::nullopt, "Y", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cfg::set_socks(c.proxy, store_.store());
    cfg::set_option("allow-websocket", c.websocket, store_.store());
    quorvane::testing::RecordingJobs jobs;
    test_network_if_direct_changed(c.old_direct, StoreOptionReader(store_.store(), servers_), jobs);
    EXPECT_EQ(jobs.calls(), c.started ? std::vector<std::string>{"start_nat_test"}
                                      : std::vector<std::string>{});
  }
}

TEST(NatTestText, ShiftPort) {
  struct Case {
    const char* host;
    const char* shifted;
  };
  // Text without a usable positive port comes back unchanged, as does a bare IPv6 address.
  // 2147483647 is still shifted, while 2147483648 no longer fits 32 signed bits and stays. A plus
  // sign is accepted but not written back: +7 becomes 6.
  const Case kCases[] = {
      {"server:21116", "server:21115"},
      {"192.0.2.1:21116", "192.0.2.1:21115"},
      {"[2001:db8::1]:21116", "[2001:db8::1]:21115"},
      {"2001:db8::1", "2001:db8::1"},
      {"[::1]:21116", "[::1]:21116"},
      {"server", "server"},
      {"server:0", "server:0"},
      {"server:-5", "server:-5"},
      {"server:+7", "server:6"},
      {"server:abc", "server:abc"},
      {"host:1:2", "host:1:2"},
      {"ab:12", "ab:12"},
      {"server:1", "server:0"},
      {"server:2147483647", "server:2147483646"},
      {"server:2147483648", "server:2147483648"},
      {"[2001:db8::1]:0", "[2001:db8::1]:0"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(shift_port(c.host, -1), c.shifted);
  }
}

TEST(NatTestText, ElapsedTimeAndBackoff) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    const char* text;
  };
  // The unit is the largest one that gives at least 1, with trailing zeros dropped and nothing
  // rounded up: 999999999 ns stays 999.999999ms. Seconds are the top unit, so 61 s is not split
  // into minutes.
  const Case kCases[] = {
      {2'500'000'000, "2.5s"},      {1'000'000'000, "1s"},       {1'000'000'001, "1.000000001s"},
      {999'999'999, "999.999999ms"}, {1'500'000, "1.5ms"},       {15'000, "15µs"},
      {15'250, "15.25µs"},           {999, "999ns"},             {0, "0ns"},
      {61'000'000'000, "61s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_elapsed(nanoseconds(c.ns)), c.text);
  }
  // Zero starts the sequence at 1, and 300 maps to itself, so the pause stops growing there.
  EXPECT_EQ(next_backoff(0), 1u);
  EXPECT_EQ(next_backoff(255), 300u);
  EXPECT_EQ(next_backoff(300), 300u);
}

}  // namespace
}  // namespace libquorvane::common
