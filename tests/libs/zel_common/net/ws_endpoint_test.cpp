#include "libs/zel_common/src/net/ws_endpoint.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "libs/zel_common/src/config/options.h"
#include "tests/libs/zel_common/config/store_fixture.h"

namespace zel_common::websocket {
namespace {

ConnectSettings fixed(std::map<std::string, std::string, std::less<>> options,
                      std::string rendezvous) {
  ConnectSettings s;
  s.get_option = [options](std::string_view key) {
    const auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
  };
  s.get_rendezvous_server = [rendezvous] { return rendezvous; };
  s.get_socks = [] { return std::optional<config::Socks5Server>(); };
  return s;
}

TEST(CheckWs, Rewrites) {
  struct Case {
    const char* name;
    const char* allow;
    const char* api;
    const char* rendezvous;
    const char* endpoint;
    const char* want;
  };
  const char* kR = "rs.example:21116";
  const Case kCases[] = {
      {"ipv4 on R", "Y", "", kR, "192.0.2.10:21116", "ws://192.0.2.10:21118"},
      {"ipv4 on R-1", "Y", "", kR, "192.0.2.10:21115", "ws://192.0.2.10:21118"},
      {"ipv4 on R+1", "Y", "", kR, "192.0.2.10:21117", "ws://192.0.2.10:21119"},
      {"ipv6 on R", "Y", "", kR, "[2001:db8::7]:21116", "ws://[2001:db8::7]:21118"},
      {"ipv4 never wss", "Y", "https://api", kR, "192.0.2.10:21116", "ws://192.0.2.10:21118"},
      {"name on R", "Y", "", kR, "name.example:21116", "ws://name.example/ws/id"},
      {"name on R-1", "Y", "", kR, "name.example:21115", "ws://name.example/ws/id"},
      {"name on R, https api", "Y", "https://api.example", kR, "name.example:21116",
       "wss://name.example/ws/id"},
      {"name elsewhere", "Y", "", kR, "name.example:21117", "ws://name.example/ws/relay"},
      {"name elsewhere, https api", "Y", "https", kR, "name.example:9",
       "wss://name.example/ws/relay"},
      {"api in capitals", "Y", "HTTPS://api.example", kR, "name.example:21116",
       "ws://name.example/ws/id"},
      {"api too short", "Y", "http", kR, "name.example:21116", "ws://name.example/ws/id"},
      {"bare ipv6", "Y", "", kR, "2001:db8::7", "2001:db8::7"},
      {"no colon", "Y", "", kR, "name.example", "name.example"},
      {"two colons", "Y", "", kR, "a:b:21116", "a:b:21116"},
      {"port 0", "Y", "", kR, "192.0.2.10:0", "192.0.2.10:0"},
      {"negative port", "Y", "", kR, "192.0.2.10:-1", "192.0.2.10:-1"},
      {"port not a number", "Y", "", kR, "192.0.2.10:x", "192.0.2.10:x"},
      {"port above 65535", "Y", "", kR, "192.0.2.10:70000", "ws://192.0.2.10:70002"},
      {"largest port", "Y", "", kR, "192.0.2.10:2147483647", "ws://192.0.2.10:2147483649"},
      {"wss kept", "Y", "", kR, "wss://x.example/ws/id", "wss://x.example/ws/id"},
      {"ws kept", "Y", "", kR, "ws://x.example", "ws://x.example"},
      {"empty", "Y", "", kR, "", ""},
      {"off: empty", "", "", kR, "192.0.2.10:21116", "192.0.2.10:21116"},
      {"off: N", "N", "", kR, "192.0.2.10:21116", "192.0.2.10:21116"},
      {"off: lower y", "y", "", kR, "name.example:21116", "name.example:21116"},
      {"R 30000, P 29999", "Y", "", "rs.example:30000", "name.example:29999",
       "ws://name.example/ws/id"},
      {"R 30000, P 21116", "Y", "", "rs.example:30000", "name.example:21116",
       "ws://name.example/ws/relay"},
      {"R without port reads 21116", "Y", "", "rs.example", "name.example:21115",
       "ws://name.example/ws/id"},
      // "+21116" is a port for the split but no IPv4 shape: read as a host name.
      {"signed port", "Y", "", kR, "192.0.2.10:+21116", "ws://192.0.2.10/ws/id"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto s = fixed({{"allow-websocket", c.allow}, {"api-server", c.api}}, c.rendezvous);
    EXPECT_EQ(check_ws(c.endpoint, s), c.want);
  }
}

TEST(CheckWs, ReadsTheStoreOnEveryCall) {
  config::testing::SettingsGuard guard;
  config::testing::TestStore t;
  const ConnectSettings s = ConnectSettings::from_store(t.store());
  EXPECT_EQ(check_ws("name.example:21116", s), "name.example:21116");
  config::set_option("allow-websocket", "Y", t.store());
  EXPECT_EQ(check_ws("name.example:21116", s), "ws://name.example/ws/id");
  config::set_option("api-server", "https://api.example", t.store());
  EXPECT_EQ(check_ws("name.example:21116", s), "wss://name.example/ws/id");
  config::set_option("custom-rendezvous-server", "rs.example:30000", t.store());
  EXPECT_EQ(check_ws("name.example:21116", s), "wss://name.example/ws/relay");
}

}  // namespace
}  // namespace zel_common::websocket
