#include "libs/zel_common/src/net/proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/zel_common/src/net/tcp_tunnel.h"
#include "tests/libs/zel_common/net/net_peers.h"
#include "tests/test_support.h"

namespace zel_common::proxy {
namespace {

namespace asio = boost::asio;
using config::Socks5Server;
using testing::Child;
using testing::EchoServer;
using testing::FakeResolver;
using testing::ScriptedPeer;
using testing::TestCa;
using testing::find_binary;
using testing::free_port;
using testing::run_co;
using testing::wait_for_port;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Outcome {
  std::string error;   // empty on success
  std::string echoed;  // the bytes that came back through the tunnel
};

template <typename Stream>
asio::awaitable<std::string> echo_on(Stream& stream, std::string leftover, std::string message) {
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(message), kAwait);
  if (wec) co_return "write: " + wec.message();
  // The peers echo the message after anything they sent early.
  std::string more(message.size(), '\0');
  auto [rec, rn] = co_await asio::async_read(stream, asio::buffer(more), kAwait);
  if (rec) co_return "read: " + rec.message();
  co_return leftover + more;
}

asio::awaitable<Outcome> proxy_echo(Socks5Server settings, std::string target, std::string message,
                                    uint64_t ms, platform::Resolver* resolver) {
  auto t = co_await tunnel::connect_via_proxy(target, std::nullopt, settings, ms, *resolver);
  if (!t) co_return Outcome{t.error().text, ""};
  std::string echoed;
  if (auto* sock = std::get_if<tunnel::Tcp::socket>(&t->stream)) {
    echoed = co_await echo_on(*sock, t->leftover, message);
  } else {
    echoed = co_await echo_on(std::get<std::unique_ptr<tunnel::TlsStream>>(t->stream)->stream,
                              t->leftover, message);
  }
  co_return Outcome{"", echoed};
}

Outcome via(const Socks5Server& settings, const std::string& target,
            const std::string& message = "ping through the tunnel", uint64_t ms = 5000,
            platform::Resolver* resolver = &platform::Resolver::system()) {
  return run_co(proxy_echo(settings, target, message, ms, resolver));
}

// The same through the public path: one frame to the echo peer and back as a ConnStream.
asio::awaitable<std::string> frame_echo(Socks5Server settings, std::string target) {
  auto conn = co_await connect_via_proxy(target, std::nullopt, settings, 5000);
  if (!conn) co_return conn.error().text;
  if (!conn->is_tcp()) co_return "not TCP";
  const std::string frame = "framed through the proxy";
  auto sent = co_await tcp_framed_send_bytes(
      conn->tcp(), std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
  if (!sent) co_return sent.error().text;
  auto next = co_await conn_next_timeout(*conn, 5000);
  if (!next) co_return next.error().text;
  if (!*next) co_return "no frame";
  co_return std::string((*next)->begin(), (*next)->end());
}

std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// ---- Parsing the setting ----

TEST(ProxyFromUrl, Endpoints) {
  FakeResolver resolver;
  resolver.answers["socks.example"] = {*SocketAddr::parse("192.0.2.50:0")};
  struct Case {
    const char* text;
    ProxyKind kind;
    const char* host_or_addr;
    std::optional<ProxyAuth> auth;
  };
  const Case kCases[] = {
      {"192.0.2.7:1080", ProxyKind::Socks5, "192.0.2.7:1080", std::nullopt},
      {"[2001:db8::9]:1081", ProxyKind::Socks5, "[2001:db8::9]:1081", std::nullopt},
      {"socks5://192.0.2.7", ProxyKind::Socks5, "192.0.2.7:1080", std::nullopt},
      {"socks5://socks.example:7", ProxyKind::Socks5, "192.0.2.50:7", std::nullopt},
      {"http://10.0.0.5:3128", ProxyKind::Http, "10.0.0.5:3128", std::nullopt},
      {"http://proxy.example", ProxyKind::Http, "proxy.example", std::nullopt},
      {"http://proxy.example:80", ProxyKind::Http, "proxy.example", std::nullopt},
      {"https://proxy.example:443/", ProxyKind::Https, "proxy.example", std::nullopt},
      {"https://proxy.example:8443", ProxyKind::Https, "proxy.example:8443", std::nullopt},
      {"http://u%20x:p%40@h:1", ProxyKind::Http, "h:1", ProxyAuth{"u%20x", "p%40"}},
      {"http://:secret@h:1", ProxyKind::Http, "h:1", ProxyAuth{"", "secret"}},
      {"http://user@h:1", ProxyKind::Http, "h:1", std::nullopt},
      {"socks5://user:pw@192.0.2.7:9", ProxyKind::Socks5, "192.0.2.7:9", ProxyAuth{"user", "pw"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto e = proxy_from_url(c.text, 1234, resolver);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->timeout_ms, 1234u);
    EXPECT_EQ(e->scheme.kind, c.kind);
    if (c.kind == ProxyKind::Socks5) {
      EXPECT_EQ(e->scheme.address.to_string(), c.host_or_addr);
    } else {
      EXPECT_EQ(e->scheme.host, c.host_or_addr);
    }
    EXPECT_EQ(e->scheme.auth, c.auth);
  }
}

TEST(ProxyFromUrl, Refusals) {
  FakeResolver resolver;
  resolver.answers["empty.example"] = {};
  struct Case {
    const char* text;
    const char* error;
  };
  const Case kCases[] = {
      {"localhost:1080", "The url is error: localhost:1080"},
      {"Proxy.Example:3128", "The url is error: proxy.example:3128"},
      {"user:secret@proxy.example:3128", "The url is error: proxy.example:3128"},
      {"ftp://files.example", "The url is error: ftp"},
      {"HTTPX://h:1", "The url is error: httpx"},
      // The second parse's own error is the result.
      {"1.2.3.4:99999", "The url parse error: invalid port number"},
      // Read again as socks5://http://h:99999, whose host is "http".
      {"http://h:99999", "IO Error: no such host: http"},
      {"socks5://nowhere.example:1", "IO Error: no such host: nowhere.example"},
      {"socks5://empty.example:1", "The url parse error: empty host"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto e = proxy_from_url(c.text, 1, resolver);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), c.error);
  }
}

TEST(ProxyFromUrl, HostsAndNames) {
  FakeResolver resolver;
  resolver.answers["proxy.example"] = {*SocketAddr::parse("192.0.2.60:0"),
                                       *SocketAddr::parse("192.0.2.61:0")};
  resolver.answers["nothing.example"] = {};
  struct Case {
    const char* host;
    uint16_t default_port;
    const char* addr;  // or the error text
    const char* tls_name;
  };
  const Case kCases[] = {
      {"proxy.example", 80, "192.0.2.60:80", "proxy.example"},
      {"proxy.example:3128", 80, "192.0.2.60:3128", "proxy.example"},
      {"proxy.example:+3128", 443, "192.0.2.60:3128", "proxy.example"},
      {"proxy.example:x", 443, "192.0.2.60:443", "proxy.example"},
      {"proxy.example:70000", 443, "192.0.2.60:443", "proxy.example"},
      {"10.0.0.5:3128", 80, "IO Error: no such host: 10.0.0.5", "10.0.0.5"},
      {"nothing.example:1", 80, "The proxy address resolution failed: nothing.example:1",
       "nothing.example"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    const auto a = resolve_host_port(c.host, c.default_port, resolver);
    EXPECT_EQ(a ? a->to_string() : a.error().message(), c.addr);
    ProxyScheme s;
    s.kind = ProxyKind::Https;
    s.host = c.host;
    EXPECT_EQ(proxy_tls_name(s), c.tls_name);
  }
  // A bracketed IPv6 proxy host: the address inside, with or without a port.
  ProxyScheme v6;
  v6.kind = ProxyKind::Https;
  v6.host = "[::1]:8443";
  EXPECT_EQ(proxy_tls_name(v6), "::1");
  const auto a = resolve_host_port("[::1]", 443, platform::Resolver::system());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->to_string(), "[::1]:443");
}

TEST(HttpConnect, Requests) {
  struct Case {
    const char* target;
    std::optional<ProxyAuth> auth;
    const char* request;  // or the error text
  };
  const Case kCases[] = {
      {"[2001:db8::7]:21116", std::nullopt,
       "CONNECT [2001:db8::7]:21116 HTTP/1.1\r\nHost: [2001:db8::7]:21116\r\n\r\n"},
      {"192.0.2.9:21116", std::nullopt, "CONNECT 192.0.2.9:21116 HTTP/1.1\r\nHost: 192.0.2.9:21116\r\n\r\n"},
      {"rs.example:21116", ProxyAuth{"user", "pass"},
       "CONNECT rs.example:21116 HTTP/1.1\r\nHost: rs.example:21116\r\n"
       "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
      {"h:1", ProxyAuth{"", ""}, "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic Og==\r\n\r\n"},
      {"no-port", std::nullopt, "Target parse error: Target address is invalid: invalid address format"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    ProxyScheme s;
    s.auth = c.auth;
    const auto hp = connect_target_host_port(c.target);
    EXPECT_EQ(hp ? http_connect_request(s, hp->first, hp->second) : hp.error().message(), c.request);
  }
}

// ---- Real proxies ----

class RealProxies : public ::testing::Test {
 protected:
  quorvane::testing::TempDir dir_;
  EchoServer echo_;
  std::string echo_target() const { return loopback(echo_.port()); }

  // Starts a binary on a free port; false when it is not installed or does not come up.
  std::unique_ptr<Child> start(const std::string& name, std::vector<std::string> args,
                               uint16_t port) {
    auto bin = find_binary(name);
    if (!bin) return nullptr;
    args.insert(args.begin(), *bin);
    auto child = std::make_unique<Child>(args, dir_.path() / (name + ".log"));
    if (!wait_for_port(port)) {
      ADD_FAILURE() << name << " did not listen: "
                    << quorvane::testing::read_file(dir_.path() / (name + ".log"));
      return nullptr;
    }
    return child;
  }

  uint16_t start_tinyproxy(std::unique_ptr<Child>& out) {
    const uint16_t port = free_port();
    // No ConnectPort line: CONNECT to any port, since the echo target's port is random.
    quorvane::testing::write_file(dir_.path() / "tinyproxy.conf",
                                  "Port " + std::to_string(port) +
                                      "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                      "Allow 127.0.0.1\nDisableViaHeader Yes\nLogLevel Info\n");
    out = start("tinyproxy", {"-d", "-c", (dir_.path() / "tinyproxy.conf").string()}, port);
    return port;
  }
};

TEST_F(RealProxies, Socks5WithoutAuth) {
  if (!find_binary("microsocks")) GTEST_SKIP() << "microsocks is not installed";
  const uint16_t port = free_port();
  auto proxy = start("microsocks", {"-i", "127.0.0.1", "-p", std::to_string(port)}, port);
  ASSERT_TRUE(proxy);
  const std::string p = std::to_string(port);
  const std::string e = std::to_string(echo_.port());
  struct Case {
    std::string proxy, user, pass, target;
  };
  const Case kCases[] = {
      {"127.0.0.1:" + p, "", "", "127.0.0.1:" + e},
      {"socks5://127.0.0.1:" + p, "", "", "127.0.0.1:" + e},
      {"socks5://localhost:" + p, "", "", "127.0.0.1:" + e},
      {"socks5://127.0.0.1:" + p, "", "", "localhost:" + e},  // the proxy resolves it
      {"socks5://127.0.0.1:" + p, "", "", "[::1]:" + e},
      // Credentials offered, the proxy picks "none".
      {"socks5://127.0.0.1:" + p, "user", "secret", "127.0.0.1:" + e},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.proxy + " -> " + c.target);
    const auto got = via({c.proxy, c.user, c.pass}, c.target);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.echoed, "ping through the tunnel");
  }
  EXPECT_EQ(via({"socks5://127.0.0.1:" + p, "", ""}, "127.0.0.1:" + std::to_string(free_port())).error,
            "Connection refused");
  EXPECT_EQ(run_co(frame_echo({"127.0.0.1:" + p, "", ""}, echo_target())), "framed through the proxy");
}

TEST_F(RealProxies, Socks5WithAuth) {
  if (!find_binary("microsocks")) GTEST_SKIP() << "microsocks is not installed";
  const uint16_t port = free_port();
  auto proxy = start("microsocks",
                     {"-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", "s3cret"},
                     port);
  ASSERT_TRUE(proxy);
  const std::string p = std::to_string(port);
  struct Case {
    const char* name;
    std::string proxy, user, pass;
    std::string error;
  };
  const Case kCases[] = {
      {"settings credentials", "127.0.0.1:" + p, "alice", "s3cret", ""},
      {"URL credentials", "socks5://alice:s3cret@127.0.0.1:" + p, "", "", ""},
      {"settings replace the URL's", "socks5://alice:wrong@127.0.0.1:" + p, "alice", "s3cret", ""},
      {"wrong password", "127.0.0.1:" + p, "alice", "nope", "Password auth failure, code: 2"},
      {"no credentials", "127.0.0.1:" + p, "", "", "No acceptable auth methods"},
      {"user without password adds none", "127.0.0.1:" + p, "alice", "", "No acceptable auth methods"},
      {"overlong user", "127.0.0.1:" + p, std::string(256, 'u'), "x",
       "Invalid auth values: username length should between 1 to 255"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = via({c.proxy, c.user, c.pass}, echo_target());
    EXPECT_EQ(got.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(got.echoed, "ping through the tunnel");
    }
  }
}

TEST_F(RealProxies, HttpConnectThroughTinyproxy) {
  if (!find_binary("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  std::unique_ptr<Child> proxy;
  const uint16_t port = start_tinyproxy(proxy);
  ASSERT_TRUE(proxy);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  for (const std::string& target : {echo_target(), "localhost:" + std::to_string(echo_.port())}) {
    SCOPED_TRACE(target);
    const auto got = via({url, "", ""}, target);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.echoed, "ping through the tunnel");
  }
  // Large enough to need several segments each way.
  const std::string big(200000, 'b');
  EXPECT_EQ(via({url, "", ""}, echo_target(), big).echoed, big);
  // The proxy cannot reach the target: its error status comes back.
  EXPECT_EQ(via({url, "", ""}, loopback(free_port())).error, "The HTTP code is not equal 200: 500");
  EXPECT_EQ(run_co(frame_echo({url, "", ""}, echo_target())), "framed through the proxy");
}

TEST_F(RealProxies, HttpsConnectThroughStunnel) {
  if (!find_binary("tinyproxy") || !find_binary("stunnel4")) {
    GTEST_SKIP() << "tinyproxy or stunnel4 is not installed";
  }
  TestCa ca;
  ASSERT_TRUE(ca.ok());
  ASSERT_TRUE(ca.issue("localhost", "DNS:localhost,IP:127.0.0.1"));
  ASSERT_TRUE(ca.issue("other", "DNS:other.invalid"));
  std::unique_ptr<Child> tinyproxy;
  const uint16_t tp = start_tinyproxy(tinyproxy);
  ASSERT_TRUE(tinyproxy);

  auto stunnel = [&](const std::string& cert, uint16_t port) {
    const auto conf = dir_.path() / ("stunnel-" + cert + ".conf");
    quorvane::testing::write_file(
        conf, "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" + std::to_string(port) +
                  "\nconnect = 127.0.0.1:" + std::to_string(tp) + "\ncert = " + ca.cert(cert).string() +
                  "\nkey = " + ca.key(cert).string() + "\n");
    return start("stunnel4", {conf.string()}, port);
  };
  const uint16_t good_port = free_port();
  auto good = stunnel("localhost", good_port);
  ASSERT_TRUE(good);
  const uint16_t other_port = free_port();
  auto other = stunnel("other", other_port);
  ASSERT_TRUE(other);
  ASSERT_TRUE(ca.issue("hostonly", "DNS:localhost"));
  const uint16_t hostonly_port = free_port();
  auto hostonly = stunnel("hostonly", hostonly_port);
  ASSERT_TRUE(hostonly);

  const std::string good_p = std::to_string(good_port);
  struct Case {
    const char* name;
    std::optional<std::string> ca_file;
    std::string url;
    std::string error_prefix;  // empty: the bytes come back
  };
  const Case kCases[] = {
      {"name", ca.ca_file().string(), "https://localhost:" + good_p, ""},
      {"address", ca.ca_file().string(), "https://127.0.0.1:" + good_p, ""},
      {"certificate for another name", ca.ca_file().string(),
       "https://localhost:" + std::to_string(other_port), "The native tls error: "},
      {"certificate of the name only, by name", ca.ca_file().string(),
       "https://localhost:" + std::to_string(hostonly_port), ""},
      {"certificate of the name only, by address", ca.ca_file().string(),
       "https://127.0.0.1:" + std::to_string(hostonly_port), "The native tls error: "},
      {"CA not trusted", (dir_.path() / "none.pem").string(), "https://localhost:" + good_p,
       "The native tls error: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    quorvane::testing::ScopedEnv env("SSL_CERT_FILE", c.ca_file);
    quorvane::testing::ScopedEnv dir_env("SSL_CERT_DIR", (dir_.path() / "no-dir").string());
    const auto got = via({c.url, "", ""}, echo_target());
    if (c.error_prefix.empty()) {
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.echoed, "ping through the tunnel");
      EXPECT_EQ(run_co(frame_echo({c.url, "", ""}, echo_target())), "framed through the proxy");
    } else {
      EXPECT_TRUE(got.error.starts_with(c.error_prefix)) << got.error;
      EXPECT_EQ(got.echoed, "");
    }
  }
}

TEST_F(RealProxies, LogLinesCarryNoSecrets) {
  if (!find_binary("microsocks")) GTEST_SKIP() << "microsocks is not installed";
  const uint16_t port = free_port();
  auto proxy = start("microsocks",
                     {"-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", "s3cret"},
                     port);
  ASSERT_TRUE(proxy);
  quorvane::testing::LogCapture logs;
  const auto got = via({"socks5://alice:s3cret@localhost:" + std::to_string(port), "", ""},
                       echo_target());
  ASSERT_EQ(got.error, "");
  std::vector<std::string> messages;
  for (const auto& l : logs.lines()) {
    if (l.target != kLogTarget) continue;
    EXPECT_EQ(l.level, log::Level::Info);
    messages.push_back(l.message);
    EXPECT_EQ(l.message.find("alice"), std::string::npos);
    EXPECT_EQ(l.message.find("s3cret"), std::string::npos);
    EXPECT_EQ(l.message.find("localhost"), std::string::npos);
  }
  const std::vector<std::string> want = {
      "Connect to proxy server", "Resolving socket address",
      "Connect to remote socket5 proxy server: 127.0.0.1:" + std::to_string(port)};
  EXPECT_EQ(messages, want);
}

// ---- TLS to an HTTPS proxy ----

// An HTTPS proxy on loopback under a certificate of the test CA: it answers CONNECT with 200
// and echoes the tunnel. It records the SNI name of every handshake (nullopt: none sent).
class TlsConnectProxy {
 public:
  TlsConnectProxy(const TestCa& ca, const std::string& cert, bool v6 = false)
      : peer_(
            [this, cert_file = ca.cert(cert).string(), key_file = ca.key(cert).string(),
             v6](int fd) {
              asio::io_context ioc;
              tunnel::Tcp::socket socket(ioc);
              socket.assign(v6 ? tunnel::Tcp::v6() : tunnel::Tcp::v4(), ::dup(fd));
              asio::ssl::context ctx(asio::ssl::context::tls_server);
              ctx.use_certificate_chain_file(cert_file);
              ctx.use_private_key_file(key_file, asio::ssl::context::pem);
              asio::ssl::stream<tunnel::Tcp::socket&> tls(socket, ctx);
              boost::system::error_code ec;
              tls.handshake(asio::ssl::stream_base::server, ec);
              const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
              {
                std::lock_guard lock(mutex_);
                sni_.push_back(sni ? std::optional<std::string>(sni) : std::nullopt);
                recorded_.notify_all();
              }
              if (ec) return;
              std::string request;
              char c;
              while (!request.ends_with("\r\n\r\n") && asio::read(tls, asio::buffer(&c, 1), ec) == 1) {
                request.push_back(c);
              }
              const std::string_view reply = "HTTP/1.1 200 Connection established\r\n\r\n";
              if (ec || !asio::write(tls, asio::buffer(reply), ec)) return;
              char buf[4096];
              while (!ec) {
                const size_t n = tls.read_some(asio::buffer(buf), ec);
                if (!ec) asio::write(tls, asio::buffer(buf, n), ec);
              }
            },
            v6) {}
  uint16_t port() const { return peer_.port(); }
  // Once `handshakes` handshakes have ended on the proxy's side (at most 5 s).
  std::vector<std::optional<std::string>> sni(size_t handshakes = 1) {
    std::unique_lock lock(mutex_);
    recorded_.wait_for(lock, std::chrono::seconds(5), [&] { return sni_.size() >= handshakes; });
    return sni_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable recorded_;
  std::vector<std::optional<std::string>> sni_;
  ScriptedPeer peer_;  // last: its thread stops before the rest goes
};

// The proxy's certificate is verified for the host of the proxy URL: a name against the
// certificate's names (and sent as SNI), an address against its addresses (no SNI). A
// certificate that names only a host does not do for its address.
TEST(HttpsProxyTls, VerifiesTheNameOrTheAddressAndSendsSniForNamesOnly) {
  TestCa ca;
  ASSERT_TRUE(ca.ok());
  ASSERT_TRUE(testing::issue_tls_name_certs(ca));
  quorvane::testing::ScopedEnv env("SSL_CERT_FILE", ca.ca_file().string());
  quorvane::testing::ScopedEnv dir_env("SSL_CERT_DIR", (ca.dir() / "no-dir").string());
  for (const auto& c : testing::tls_name_cases()) {
    SCOPED_TRACE(c.name);
    TlsConnectProxy proxy(ca, c.cert, c.v6);
    const auto got = via({"https://" + c.host + ":" + std::to_string(proxy.port()), "", ""},
                         "rs.example:21116");
    if (c.ok) {
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.echoed, "ping through the tunnel");
    } else {
      EXPECT_TRUE(got.error.starts_with("The native tls error: ")) << got.error;
      EXPECT_EQ(got.echoed, "");
    }
    const auto sni = proxy.sni();
    ASSERT_EQ(sni.size(), 1u);
    EXPECT_EQ(sni[0], c.sni);
  }
}

// ---- Scripted peers: what no real proxy does on purpose ----

std::string headers(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
  return out;
}

TEST(HttpProxyReplies, Outcomes) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const size_t pad = 4096 - status.size() - 7;
  struct Case {
    const char* name;
    std::string reply;  // sent in one write after the request
    bool close_after;   // else echo what follows
    std::string error;
    std::string echoed;
  };
  const Case kCases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", true,
       "The HTTP code is not equal 200: 407", ""},
      {"1.0 200 any reason", "HTTP/1.0 200 Fine by me\r\n\r\n", false, "", "ping"},
      {"17 headers", status + headers(17) + "\r\n", true, "HTTP parse error: too many headers", ""},
      {"16 headers", status + headers(16) + "\r\n", false, "", "ping"},
      {"ends at 4096", status + "X: " + std::string(pad, 'a') + "\r\n\r\n", false, "", "ping"},
      {"passes 4096", status + "X: " + std::string(pad + 1, 'a') + "\r\n\r\n", true,
       "The maximum response header length is exceeded: 4097", ""},
      {"EOF mid reply", "HTTP/1.1 200 OK\r\nVia: x\r\n", true, "The end of file is reached", ""},
      {"EOF at once", "", true, "The end of file is reached", ""},
      {"tunnel bytes in the same segment", "HTTP/1.1 200 OK\r\n\r\nEARLY", false, "", "EARLYping"},
      {"not UTF-8", "HTTP/1.1 200 \xc3\x28\r\n\r\n", true,
       "IO Error: stream did not contain valid UTF-8", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string request;
    Outcome got;
    {
      ScriptedPeer peer([&](int fd) {
        request = testing::read_request(fd);
        testing::write_all(fd, c.reply);
        if (c.close_after) return;
        testing::write_all(fd, testing::read_n(fd, 4));
        testing::wait_close(fd);
      });
      got = via({"http://127.0.0.1:" + std::to_string(peer.port()), "", ""}, "rs.example:21116",
                "ping");
    }  // the peer's thread is joined: its request is ours to read
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.echoed, c.echoed);
    EXPECT_EQ(request, "CONNECT rs.example:21116 HTTP/1.1\r\nHost: rs.example:21116\r\n\r\n");
  }
}

TEST(HttpProxyReplies, TunnelBytesStartTheFrameStream) {
  // The reply and a whole frame ("abc" behind its one-byte header) in one segment.
  ScriptedPeer peer([](int fd) {
    testing::read_request(fd);
    testing::write_all(fd, std::string("HTTP/1.1 200 OK\r\n\r\n") + "\x0c" + "abc");
    testing::wait_close(fd);
  });
  auto first_frame = [](Socks5Server s) -> asio::awaitable<std::string> {
    auto conn = co_await connect_via_proxy("h:1", std::nullopt, s, 5000);
    if (!conn) co_return conn.error().text;
    auto next = co_await conn_next_timeout(*conn, 0);
    if (!next || !*next) co_return "no frame";
    co_return std::string((*next)->begin(), (*next)->end());
  };
  EXPECT_EQ(run_co(first_frame({"http://" + loopback(peer.port()), "", ""})), "abc");
}

TEST(HttpProxyReplies, NoLineFeedStopsAtTheLimit) {
  std::atomic<bool> done{false};
  ScriptedPeer peer([&](int fd) {
    testing::read_request(fd);
    // Keeps sending without a line feed; a reader that waits for one would wait for the limit.
    const std::string chunk(1024, 'z');
    for (int i = 0; i < 64 && !done; ++i) testing::write_all(fd, chunk);
    testing::wait_close(fd);
  });
  const auto start = std::chrono::steady_clock::now();
  const auto got = via({"http://127.0.0.1:" + std::to_string(peer.port()), "", ""}, "h:1", "ping", 20000);
  done = true;
  EXPECT_TRUE(got.error.starts_with("The maximum response header length is exceeded: ")) << got.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int v : b) out.push_back(static_cast<char>(v));
  return out;
}

TEST(Socks5ProxyReplies, Outcomes) {
  const std::string ok_v4 = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80});
  struct Case {
    const char* name;
    std::string user;
    std::string method_reply;
    std::string auth_reply;  // after the password request, when the method is 2
    std::string connect_reply;
    std::string error;
  };
  const Case kCases[] = {
      {"success", "", bytes({5, 0}), "", ok_v4, ""},
      {"success, name bound", "", bytes({5, 0}), "", bytes({5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 1}), ""},
      {"success, v6 bound", "", bytes({5, 0}), "",
       bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}), ""},
      {"password accepted", "u", bytes({5, 2}), bytes({1, 0}), ok_v4, ""},
      {"password refused", "u", bytes({5, 2}), bytes({1, 2}), "", "Password auth failure, code: 2"},
      {"password demanded", "", bytes({5, 2}), "", "", "Authorization required"},
      {"no acceptable method", "", bytes({5, 0xff}), "", "", "No acceptable auth methods"},
      {"unknown method", "u", bytes({5, 3}), "", "", "Unknown auth method"},
      {"bad version", "", bytes({4, 0}), "", "", "Invalid response version"},
      {"bad auth version", "u", bytes({5, 2}), bytes({5, 0}), "", "Invalid response version"},
      {"general failure", "", bytes({5, 0}), "", bytes({5, 1, 0, 1}), "General SOCKS server failure"},
      {"ruleset", "", bytes({5, 0}), "", bytes({5, 2, 0, 1}), "Connection not allowed by ruleset"},
      {"network", "", bytes({5, 0}), "", bytes({5, 3, 0, 1}), "Network unreachable"},
      {"host", "", bytes({5, 0}), "", bytes({5, 4, 0, 1}), "Host unreachable"},
      {"refused", "", bytes({5, 0}), "", bytes({5, 5, 0, 1}), "Connection refused"},
      {"ttl", "", bytes({5, 0}), "", bytes({5, 6, 0, 1}), "TTL expired"},
      {"command", "", bytes({5, 0}), "", bytes({5, 7, 0, 1}), "Command not supported"},
      {"address type", "", bytes({5, 0}), "", bytes({5, 8, 0, 1}), "Address type not supported"},
      {"unknown code", "", bytes({5, 0}), "", bytes({5, 42, 0, 1}), "Unknown error"},
      {"reserved byte", "", bytes({5, 0}), "", bytes({5, 0, 7, 1}), "Invalid reserved byte"},
      {"unknown address type", "", bytes({5, 0}), "", bytes({5, 0, 0, 9}), "Unknown address type"},
      {"reply cut short", "", bytes({5, 0}), "", bytes({5, 0, 0, 1, 127}), "unexpected end of file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string greeting, auth, connect;
    ScriptedPeer peer([&](int fd) {
      greeting = testing::read_n(fd, c.user.empty() ? 3 : 4);
      testing::write_all(fd, c.method_reply);
      if (c.method_reply == bytes({5, 2}) && !c.user.empty()) {
        auth = testing::read_n(fd, 3 + c.user.size() + 1);
        testing::write_all(fd, c.auth_reply);
        if (c.auth_reply != bytes({1, 0})) return testing::wait_close(fd);
      } else if (c.method_reply != bytes({5, 0})) {
        return testing::wait_close(fd);
      }
      connect = testing::read_n(fd, 10);
      testing::write_all(fd, c.connect_reply);
      if (!c.error.empty()) return;
      testing::write_all(fd, testing::read_n(fd, 4));
      testing::wait_close(fd);
    });
    const auto got = via({"127.0.0.1:" + std::to_string(peer.port()), c.user, c.user.empty() ? "" : "p"},
                         "192.0.2.9:21116", "ping");
    EXPECT_EQ(got.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(got.echoed, "ping");
    }
    EXPECT_EQ(greeting, c.user.empty() ? bytes({5, 1, 0}) : bytes({5, 2, 0, 2}));
    if (!auth.empty()) {
      EXPECT_EQ(auth, bytes({1, 1, 'u', 1, 'p'}));
    }
    if (!connect.empty()) {
      EXPECT_EQ(connect, bytes({5, 1, 0, 1, 192, 0, 2, 9, 0x52, 0x7c}));
    }
  }
}

TEST(ProxyTimeouts, SilentProxy) {
  struct Case {
    const char* scheme;
  };
  const Case kCases[] = {{"http://"}, {"socks5://"}, {"https://"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.scheme);
    ScriptedPeer peer([](int fd) { testing::wait_close(fd); });
    const auto start = std::chrono::steady_clock::now();
    const auto got = via({c.scheme + loopback(peer.port()), "", ""}, "h:1", "ping", 300);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got.error, "deadline has elapsed");
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

TEST(ProxyTimeouts, ProxyThatDoesNotAccept) {
  testing::UnacceptingListener listener;
  const uint16_t port = listener.port();
  const auto start = std::chrono::steady_clock::now();
  const auto got = via({"http://" + loopback(port), "", ""}, "h:1", "ping", 300);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.error, "deadline has elapsed");
  EXPECT_GE(took, std::chrono::milliseconds(290));
}

TEST(ProxyConnect, UnresolvableSocksNameFailsBeforeConnecting) {
  FakeResolver resolver;
  quorvane::testing::LogCapture logs;
  const auto got = via({"socks5://nowhere.example:1080", "", ""}, "h:1", "ping", 300, &resolver);
  EXPECT_EQ(got.error, "IO Error: no such host: nowhere.example");
  EXPECT_FALSE(logs.contains("Connect to proxy server"));
}

TEST(ProxyConnect, RefusedProxy) {
  const auto got = via({"http://" + loopback(free_port()), "", ""}, "h:1");
  EXPECT_EQ(got.error, "Connection refused");
}

}  // namespace
}  // namespace zel_common::proxy
