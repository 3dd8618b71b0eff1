#include "libs/zel_common/src/config/rendezvous_servers.h"

#include <gtest/gtest.h>

#include "libs/zel_common/src/config/options.h"
#include "tests/libs/zel_common/config/store_fixture.h"

namespace zel_common::config {
namespace {

using testing::SettingsGuard;
using testing::TestStore;
using Servers = std::vector<std::string>;

constexpr const char* kHost = "rs.example.test";

TEST(RendezvousServers, ListAndCurrentServer) {
  struct Case {
    const char* name;
    const char* custom;  // "custom-rendezvous-server"
    const char* list;    // "rendezvous-servers"
    int32_t serial;
    const char* stored;  // Config2.rendezvous_server
    Servers servers;
    const char* current;
  };
  const Case kCases[] = {
      {"nothing configured", "", "", 0, "", {kHost}, "rs.example.test:21116"},
      {"custom without port", "my.host", "a.b,c.d", 9, "s.t", {"my.host"}, "my.host:21116"},
      {"custom with port", "my.host:1234", "", 0, "", {"my.host:1234"}, "my.host:1234"},
      {"bare IPv6 custom keeps its form", "fe80::1", "", 0, "", {"fe80::1"}, "fe80::1"},
      {"serial 4 uses dotted entries", "", "a.b,nodot,c.d:5", 4, "", {"a.b", "c.d:5"}, "a.b:21116"},
      {"blanks stay part of an entry", "", " a.b ,,x", 4, "", {" a.b "}, " a.b :21116"},
      {"serial 3 ignores the list", "", "a.b,c.d", 3, "", {kHost}, "rs.example.test:21116"},
      {"no dotted entry", "", "x,y,", 4, "", {kHost}, "rs.example.test:21116"},
      {"empty list", "", "", 4, "", {kHost}, "rs.example.test:21116"},
      {"stored server comes before the list", "", "a.b", 5, "s.t:9", {"a.b"}, "s.t:9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SettingsGuard guard;
    TestStore t;
    RendezvousServers rs(t.store(), kHost);
    set_option("custom-rendezvous-server", c.custom, t.store());
    set_option("rendezvous-servers", c.list, t.store());
    t.store().modify_config2([&](Config2& cfg) {
      cfg.serial = c.serial;
      cfg.rendezvous_server = c.stored;
      return true;
    });
    EXPECT_EQ(rs.get_rendezvous_servers(), c.servers);
    EXPECT_EQ(rs.get_rendezvous_server(), c.current);
  }
}

TEST(RendezvousServers, OverridesRankAroundTheCustomServer) {
  SettingsGuard guard;
  TestStore t;
  RendezvousServers rs(t.store(), kHost);
  set_option("custom-rendezvous-server", "custom.host", t.store());
  rs.server_override_after_custom.set("after.host");
  EXPECT_EQ(rs.get_rendezvous_servers(), Servers{"custom.host"});
  rs.server_override_before_custom.set("before.host");
  EXPECT_EQ(rs.get_rendezvous_servers(), Servers{"before.host"});
  EXPECT_EQ(rs.get_rendezvous_server(), "before.host:21116");
  rs.server_override_before_custom.set("");
  set_option("custom-rendezvous-server", "", t.store());
  EXPECT_EQ(rs.get_rendezvous_server(), "after.host:21116");
}

TEST(RendezvousServers, SerialAndNatType) {
  SettingsGuard guard;
  TestStore t;
  RendezvousServers rs(t.store(), kHost);
  struct Case {
    int32_t stored;
    int32_t read;
  };
  for (const Case& c : {Case{0, 3}, Case{3, 3}, Case{-5, 3}, Case{4, 4}, Case{7, 7}}) {
    SCOPED_TRACE(c.stored);
    rs.set_serial(c.stored);
    EXPECT_EQ(rs.get_serial(), c.read);
  }
  t.reset_writes();
  rs.set_serial(7);
  rs.set_nat_type(0);
  EXPECT_EQ(t.writes("2"), 0);
  rs.set_nat_type(2);
  rs.set_nat_type(2);
  rs.set_nat_type(-9);  // stored as given
  EXPECT_EQ(t.writes("2"), 2);
  EXPECT_EQ(rs.get_nat_type(), -9);
}

TEST(RendezvousServers, LatencyPicksTheFastestPositiveServer) {
  struct Report {
    const char* server;
    int64_t latency;
  };
  struct Case {
    const char* name;
    std::vector<Report> reports;
    const char* stored;  // Config2.rendezvous_server afterwards
    int64_t online;
    int writes;
  };
  const Case kCases[] = {
      {"failures only", {{"a.b", -1}, {"c.d", -1}}, "old.host", -1, 0},
      {"zero never wins", {{"a.b", 0}, {"c.d", 900}}, "c.d", 900, 1},
      {"fastest wins", {{"a.b", 500}, {"c.d", 300}, {"e.f", 700}}, "c.d", 700, 2},
      {"later failure replaces a success",
       {{"a.b", 300}, {"c.d", 500}, {"a.b", -1}},
       "c.d",
       500,
       2},
      {"already the stored server", {{"old.host", 100}}, "old.host", 100, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SettingsGuard guard;
    TestStore t;
    RendezvousServers rs(t.store(), kHost);
    t.store().modify_config2([](Config2& cfg) {
      cfg.rendezvous_server = "old.host";
      return true;
    });
    t.reset_writes();
    for (const Report& r : c.reports) rs.update_latency(r.server, r.latency);
    EXPECT_EQ(t.store().get_config2().rendezvous_server, c.stored);
    EXPECT_EQ(rs.get_online_state(), c.online);
    EXPECT_EQ(t.writes("2"), c.writes);
    rs.reset_online();
    EXPECT_EQ(rs.get_online_state(), 0);
  }
}

TEST(RendezvousServers, EarlierReportsCountUntilReset) {
  SettingsGuard guard;
  TestStore t;
  RendezvousServers rs(t.store(), kHost);
  rs.update_latency("a.b", 100);
  rs.update_latency("c.d", 200);
  EXPECT_EQ(t.store().get_config2().rendezvous_server, "a.b");
  rs.reset_online();
  rs.update_latency("c.d", 200);
  EXPECT_EQ(t.store().get_config2().rendezvous_server, "c.d");
}

TEST(RendezvousServers, LogsTheMoveWithTheTable) {
  SettingsGuard guard;
  TestStore t;
  RendezvousServers rs(t.store(), kHost);
  quorvane::testing::LogCapture logs;
  rs.update_latency("q\"x.y", -1);
  rs.update_latency("a.b", 40);
  EXPECT_TRUE(logs.contains("Update rendezvous_server in config to a.b"));
  EXPECT_TRUE(logs.contains("{\"a.b\": 40, \"q\\\"x.y\": -1}"));
}

}  // namespace
}  // namespace zel_common::config
