#include "libs/zel_common/src/net/tcp_connect.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <chrono>
#include <string>

#include "libs/zel_common/src/net/stream_internal.h"
#include "tests/libs/zel_common/net/net_peers.h"

namespace zel_common {
namespace {

namespace asio = boost::asio;
using testing::EchoServer;
using testing::FakeResolver;
using testing::run_co;

const SocketAddr kLoopback = *SocketAddr::parse("127.0.0.1:0");
const SocketAddr kOtherLoopback = *SocketAddr::parse("127.0.0.2:0");

ConnectSettings no_proxy(platform::Resolver* resolver) {
  ConnectSettings s;
  s.get_socks = [] { return std::optional<config::Socks5Server>(); };
  s.get_option = [](std::string_view) { return std::string(); };
  s.get_rendezvous_server = [] { return std::string("rs.example:21116"); };
  s.resolver = resolver;
  return s;
}

struct Result {
  static Result failed(std::string text) {
    Result r;
    r.error = std::move(text);
    return r;
  }
  std::string error;     // empty when connected
  std::string echoed;    // the frame that came back
  std::string local;     // the connection's local address
  bool nodelay = false;
  bool websocket = false;
};

// Connects, sends one frame to the echo peer and reads it back.
asio::awaitable<Result> connect_and_echo(std::string target, std::optional<SocketAddr> local,
                                         uint64_t ms, ConnectSettings settings) {
  tl::expected<ConnStream, IoError> conn;
  if (local) {
    conn = co_await connect_tcp_from(target, local, ms, settings);
  } else {
    conn = co_await connect_tcp(target, ms, settings);
  }
  if (!conn) co_return Result::failed(conn.error().text);
  Result r;
  r.local = conn_local_addr(*conn).to_string();
  r.websocket = conn->is_websocket();
  if (!conn->is_tcp()) co_return r;
  auto& boxed = stream_internal::TcpAccess::stream(conn->tcp());
  if (auto* plain = dynamic_cast<stream_internal::BoxedByteStream<asio::ip::tcp::socket>*>(&boxed)) {
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(plain->stream().native_handle(), IPPROTO_TCP, TCP_NODELAY, &v, &len);
    r.nodelay = v != 0;
  }
  const std::string frame = "frame one";
  auto sent = co_await tcp_framed_send_bytes(
      conn->tcp(), std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
  if (!sent) co_return Result::failed("send: " + sent.error().text);
  auto next = co_await conn_next_timeout(*conn, 5000);
  if (!next || !*next) co_return Result::failed("no frame back");
  r.echoed.assign((*next)->begin(), (*next)->end());
  co_return r;
}

Result attempt(const std::string& target, std::optional<SocketAddr> local, uint64_t ms,
               const ConnectSettings& settings) {
  return run_co(connect_and_echo(target, local, ms, settings));
}

TEST(AddDefaultPortThenConnect, DirectCases) {
  EchoServer echo;
  const std::string port = std::to_string(echo.port());
  const std::string refused = std::to_string(testing::free_port());
  struct Case {
    const char* name;
    std::map<std::string, std::vector<SocketAddr>> answers;
    std::string target;
    std::optional<SocketAddr> local;
    std::string error;  // empty: connects and echoes
    size_t lookups;
    int accepted;
  };
  const Case kCases[] = {
      {"IPv4 literal: no lookup", {}, "127.0.0.1:" + port, std::nullopt, "", 0, 1},
      {"IPv6 literal: no lookup", {}, "[::1]:" + port, std::nullopt, "", 0, 1},
      {"name: looked up", {{"echo.test", {kLoopback}}}, "echo.test:" + port, std::nullopt, "", 1, 1},
      {"first address refuses, second connects",
       {{"echo.test", {kOtherLoopback, kLoopback}}}, "echo.test:" + port, std::nullopt, "", 1, 1},
      // Not the address the system would choose itself toward 127.0.0.1.
      {"given local address", {}, "127.0.0.1:" + port, kOtherLoopback, "", 0, 1},
      {"every address refuses", {{"echo.test", {kOtherLoopback, kOtherLoopback}}},
       "echo.test:" + refused, std::nullopt, "Failed to connect to echo.test:" + refused, 1, 0},
      {"resolves to nothing", {{"echo.test", {}}}, "echo.test:" + port, std::nullopt,
       "Failed to connect to echo.test:" + port, 1, 0},
      {"IPv4 local, IPv6 target", {}, "[::1]:" + port, kLoopback, "Failed to connect to [::1]:" + port,
       0, 0},
      {"lookup fails", {}, "nowhere.test:" + port, std::nullopt, "no such host: nowhere.test", 1, 0},
      {"no port: the resolver's error", {}, "echo.test", std::nullopt, "invalid socket address", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int before = echo.accepted();
    FakeResolver resolver;
    resolver.answers = c.answers;
    const Result r = attempt(c.target, c.local, 2000, no_proxy(&resolver));
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(resolver.asked.size(), c.lookups);
    // The echo server counts in its own thread; a connection it has not seen yet is fine to
    // wait for briefly.
    for (int i = 0; i < 100 && echo.accepted() - before < c.accepted; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(echo.accepted() - before, c.accepted);
    if (!c.error.empty()) continue;
    EXPECT_EQ(r.echoed, "frame one");
    EXPECT_TRUE(r.nodelay);
    EXPECT_FALSE(r.websocket);
    if (c.local) {
      // Bound to the given address, and reported as the peer saw it.
      const std::vector<SocketAddr> peers = echo.peers();
      ASSERT_GT(peers.size(), static_cast<size_t>(before));
      EXPECT_EQ(peers[before].ip_string(), c.local->ip_string());
      EXPECT_EQ(r.local, peers[before].to_string());
    }
  }
}

TEST(TcpConnect, EveryAddressTimesOut) {
  testing::UnacceptingListener listener;
  const uint16_t port = listener.port();
  FakeResolver resolver;
  resolver.answers["slow.test"] = {kLoopback, kLoopback};
  const auto start = std::chrono::steady_clock::now();
  const Result r = attempt("slow.test:" + std::to_string(port), std::nullopt, 300, no_proxy(&resolver));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.error, "Failed to connect to slow.test:" + std::to_string(port));
  // A full limit for each address.
  EXPECT_GE(took, std::chrono::milliseconds(590));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(TcpConnect, ProxyConfiguredMeansNoDirectAttempt) {
  EchoServer echo;
  FakeResolver resolver;
  ConnectSettings s = no_proxy(&resolver);
  const uint16_t closed = testing::free_port();
  s.get_socks = [closed] {
    return std::optional<config::Socks5Server>(
        config::Socks5Server{"127.0.0.1:" + std::to_string(closed), "", ""});
  };
  for (const std::string& target : {"127.0.0.1:" + std::to_string(echo.port()), std::string("x.test:1")}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(attempt(target, std::nullopt, 1000, s).error, "Connection refused");
    EXPECT_EQ(attempt(target, kLoopback, 1000, s).error, "Connection refused");
  }
  EXPECT_EQ(echo.accepted(), 0);
  EXPECT_TRUE(resolver.asked.empty());
}

TEST(TcpConnect, ProxySettingsReadOnEveryCall) {
  EchoServer echo;
  ConnectSettings s = no_proxy(&platform::Resolver::system());
  auto proxy = std::make_shared<std::optional<config::Socks5Server>>();
  s.get_socks = [proxy] { return *proxy; };
  const std::string target = "127.0.0.1:" + std::to_string(echo.port());
  EXPECT_EQ(attempt(target, std::nullopt, 1000, s).echoed, "frame one");
  *proxy = config::Socks5Server{"http://127.0.0.1:" + std::to_string(testing::free_port()), "", ""};
  EXPECT_EQ(attempt(target, std::nullopt, 1000, s).error, "Connection refused");
  proxy->reset();
  EXPECT_EQ(attempt(target, std::nullopt, 1000, s).echoed, "frame one");
}

TEST(TcpConnect, WebSocketRewriteNeverLooksUpTheTarget) {
  FakeResolver resolver;
  ConnectSettings s = no_proxy(&resolver);
  s.get_option = [](std::string_view key) {
    if (key == "allow-websocket") return std::string("Y");
    if (key == "api-server") return std::string("https://api.example");
    return std::string();
  };
  const Result r = attempt("name.test:21116", std::nullopt, 1000, s);
  EXPECT_EQ(r.error, "no such host: name.test");
  // Looked up for wss on 443, as the URL says: not the caller's target.
  const std::vector<std::pair<std::string, uint16_t>> want = {{"name.test", 443}};
  EXPECT_EQ(resolver.asked, want);

  // A target that already is a URL goes to the WebSocket connect as it is.
  resolver.asked.clear();
  EXPECT_EQ(attempt("ws://other.test:9/ws/id", std::nullopt, 1000, s).error, "no such host: other.test");
  const std::vector<std::pair<std::string, uint16_t>> want2 = {{"other.test", 9}};
  EXPECT_EQ(resolver.asked, want2);
}

}  // namespace
}  // namespace zel_common
