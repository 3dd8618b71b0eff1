#include "libs/zel_common/src/net/ws_connect.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "libs/zel_common/src/net/tcp_tunnel.h"
#include "libs/zel_common/src/time_limit.h"
#include "tests/libs/zel_common/net/net_peers.h"

namespace zel_common::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using testing::FakeResolver;
using testing::ScriptedPeer;
using testing::TestCa;
using testing::run_co;
using Tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the test server saw of the handshake request.
struct SeenRequest {
  std::mutex mutex;
  std::condition_variable changed;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
  // The client's address, as the last accepted connection came from.
  std::optional<SocketAddr> peer;
  // The SNI name of every TLS handshake (nullopt: none sent), failed ones included.
  std::vector<std::optional<std::string>> sni;
  // The body bytes of raw answers that clients took, and the raw answers that ended.
  size_t body_sent = 0;
  size_t raw_answers = 0;

  // The body bytes sent once a raw answer has ended (at most 10 s).
  size_t body_sent_after_answer() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return raw_answers > 0; });
    return body_sent;
  }

  // Once `handshakes` TLS handshakes have ended on the server's side (at most 5 s).
  std::vector<std::optional<std::string>> sni_after(size_t handshakes) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return sni.size() >= handshakes; });
    return sni;
  }
};

// How the server answers the upgrade request: it accepts it, with a header field of `pad`
// bytes added when pad is set; or, when `head` is set, it writes that and then `body` bytes
// in pieces for as long as the client takes them. An accepting server writes at most
// `piece` bytes at a time, pausing for `pause` between the pieces of one write.
struct Answer {
  size_t pad = 0;
  std::optional<std::string> head;
  size_t body = 0;
  size_t piece = SIZE_MAX;
  std::chrono::milliseconds pause{0};
};

// The server's stream under its WebSocket stream: writes cut into pieces, so that the client
// reads an answer in as many reads as the pauses between them allow.
template <typename Stream>
struct PiecewiseWrites {
  using executor_type = typename Stream::executor_type;
  Stream& next;
  size_t piece;
  std::chrono::milliseconds pause;

  executor_type get_executor() { return next.get_executor(); }
  template <typename Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    return next.read_some(buffers, ec);
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    const size_t n = next.write_some(beast::buffers_prefix(piece, buffers), ec);
    if (!ec && n < beast::buffer_bytes(buffers)) std::this_thread::sleep_for(pause);
    return n;
  }
  // The forms that throw, which the stream concepts ask for as well.
  template <typename Buffers>
  size_t read_some(const Buffers& buffers) {
    return next.read_some(buffers);
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
};

template <typename Stream>
void teardown(beast::role_type role, PiecewiseWrites<Stream>& stream, beast::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, stream.next, ec);
}

// Reads the upgrade request and answers it; an accepted one echoes every message back as it
// came.
template <typename Stream>
void serve_ws(Stream& stream, SeenRequest& seen, const Answer& answer) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  beast::error_code ec;
  http::read(stream, buffer, req, ec);
  if (ec) return;
  {
    std::lock_guard lock(seen.mutex);
    seen.target = std::string(req.target());
    seen.fields.clear();
    for (const auto& f : req) seen.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  if (answer.head) {
    asio::write(stream, asio::buffer(*answer.head), ec);
    const std::string piece(64 * 1024, 'b');
    size_t sent = 0;
    while (sent < answer.body && !ec) {
      sent += asio::write(stream, asio::buffer(piece.data(), std::min(answer.body - sent, piece.size())), ec);
    }
    std::lock_guard lock(seen.mutex);
    seen.body_sent = sent;
    ++seen.raw_answers;
    seen.changed.notify_all();
    return;
  }
  beast::websocket::stream<PiecewiseWrites<Stream>> ws(
      PiecewiseWrites<Stream>{stream, answer.piece, answer.pause});
  if (answer.pad > 0) {
    ws.set_option(beast::websocket::stream_base::decorator(
        [&](beast::websocket::response_type& res) { res.set("X-Pad", std::string(answer.pad, 'p')); }));
  }
  ws.accept(req, ec);
  while (!ec) {
    beast::flat_buffer msg;
    ws.read(msg, ec);
    if (ec) break;
    ws.binary(ws.got_binary());
    ws.write(msg.data(), ec);
  }
}

class WsServer {
 public:
  // Plain, or TLS with the certificate and key given.
  explicit WsServer(std::optional<std::pair<std::string, std::string>> tls = std::nullopt,
                    bool v6 = false, Answer answer = {})
      : peer_(
            [this, tls, v6, answer](int fd) {
              {
                sockaddr_storage ss{};
                socklen_t len = sizeof ss;
                getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
                std::lock_guard lock(seen_.mutex);
                seen_.peer = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
              }
              asio::io_context ioc;
              Tcp::socket socket(ioc);
              socket.assign(v6 ? Tcp::v6() : Tcp::v4(), dup(fd));
              if (answer.head) {
                // A small send buffer, so that the bytes counted sent are near those taken.
                const int sndbuf = 16 * 1024;
                setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
              }
              if (!tls) return serve_ws(socket, seen_, answer);
              asio::ssl::context ctx(asio::ssl::context::tls_server);
              ctx.use_certificate_chain_file(tls->first);
              ctx.use_private_key_file(tls->second, asio::ssl::context::pem);
              asio::ssl::stream<Tcp::socket&> s(socket, ctx);
              beast::error_code ec;
              s.handshake(asio::ssl::stream_base::server, ec);
              const char* sni = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
              {
                std::lock_guard lock(seen_.mutex);
                seen_.sni.push_back(sni ? std::optional<std::string>(sni) : std::nullopt);
                seen_.changed.notify_all();
              }
              if (!ec) serve_ws(s, seen_, answer);
            },
            v6) {}
  uint16_t port() const { return peer_.port(); }
  SeenRequest& seen() { return seen_; }

 private:
  SeenRequest seen_;
  ScriptedPeer peer_;
};

// What open_and_echo's three frames come back as.
const std::string kEchoed = "binary frame, second frame, third frame";

struct Outcome {
  std::string error;
  std::string echoed;  // the echoes, in order
  bool websocket = false;
  uint64_t send_timeout_ms = 0;
  bool cipher = true;
  std::string local;
};

asio::awaitable<Outcome> open_and_echo(std::string url, uint64_t ms, platform::Resolver* resolver) {
  auto conn = co_await websocket_connect(url, ms, *resolver);
  Outcome out;
  if (!conn) {
    out.error = conn.error().text;
    co_return out;
  }
  out.websocket = conn->is_websocket();
  out.send_timeout_ms = conn->websocket().send_timeout_ms();
  out.cipher = conn->websocket().cipher() != nullptr;
  out.local = conn_local_addr(*conn).to_string();
  // One after another over the connection, each echo read before the next frame is sent.
  for (const std::string frame : {"binary frame", "second frame", "third frame"}) {
    auto sent = co_await ws_framed_send_bytes(
        conn->websocket(), std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
    if (!sent) {
      out.error = "send: " + sent.error().text;
      co_return out;
    }
    auto next = co_await conn_next_timeout(*conn, 5000);
    if (!next || !*next) {
      out.error = "echo of " + frame + ": " + (next ? "closed" : next.error().text);
      co_return out;
    }
    out.echoed += out.echoed.empty() ? "" : ", ";
    out.echoed.append((*next)->begin(), (*next)->end());
  }
  co_return out;
}

Outcome open(const std::string& url, uint64_t ms = 5000,
             platform::Resolver* resolver = &platform::Resolver::system()) {
  return run_co(open_and_echo(url, ms, resolver));
}

TEST(WebSocketConnect, PlainHandshakeAndFrames) {
  WsServer server;
  const std::string port = std::to_string(server.port());
  const Outcome got = open("ws://127.0.0.1:" + port + "/ws/id?x=1", 4321);
  ASSERT_EQ(got.error, "");
  EXPECT_TRUE(got.websocket);
  EXPECT_EQ(got.echoed, kEchoed);
  EXPECT_EQ(got.send_timeout_ms, 4321u);
  EXPECT_FALSE(got.cipher);

  std::lock_guard lock(server.seen().mutex);
  ASSERT_TRUE(server.seen().peer);
  EXPECT_EQ(got.local, server.seen().peer->to_string());
  EXPECT_EQ(server.seen().target, "/ws/id?x=1");
  // The standard request and nothing else: no User-Agent, subprotocol or extension.
  std::vector<std::string> names;
  for (const auto& [name, value] : server.seen().fields) {
    names.push_back(name);
    if (name == "Host") {
      EXPECT_EQ(value, "127.0.0.1:" + port);
    }
  }
  std::sort(names.begin(), names.end());
  const std::vector<std::string> want = {"Connection", "Host", "Sec-WebSocket-Key",
                                         "Sec-WebSocket-Version", "Upgrade"};
  EXPECT_EQ(names, want);
}

TEST(WebSocketConnect, NameWithoutPortAndEmptyPath) {
  WsServer server;
  FakeResolver resolver;
  resolver.answers["ws.test"] = {*SocketAddr::parse("127.0.0.1:0")};
  // The resolver hands the port it is asked: ask for the server's port explicitly, and check
  // that a URL without one asks for 80.
  EXPECT_EQ(open("ws://ws.test:" + std::to_string(server.port()), 5000, &resolver).echoed, kEchoed);
  {
    std::lock_guard lock(server.seen().mutex);
    EXPECT_EQ(server.seen().target, "/");
  }
  resolver.answers["none.test"] = {};
  EXPECT_EQ(open("ws://none.test/ws/relay", 5000, &resolver).error, "could not resolve to any address");
  EXPECT_EQ(open("wss://none.test/ws/id", 5000, &resolver).error, "could not resolve to any address");
  const std::vector<std::pair<std::string, uint16_t>> asked = {
      {"ws.test", server.port()}, {"none.test", 80}, {"none.test", 443}};
  EXPECT_EQ(resolver.asked, asked);
}

TEST(WebSocketConnect, Tls) {
  TestCa ca;
  ASSERT_TRUE(ca.ok());
  ASSERT_TRUE(ca.issue("localhost", "DNS:localhost,IP:127.0.0.1"));
  ASSERT_TRUE(ca.issue("other", "DNS:other.invalid"));
  WsServer good(std::pair{ca.cert("localhost").string(), ca.key("localhost").string()});
  WsServer other(std::pair{ca.cert("other").string(), ca.key("other").string()});
  quorvane::testing::ScopedEnv dir_env("SSL_CERT_DIR", (ca.dir() / "no-dir").string());
  struct Case {
    const char* name;
    std::string ca_file;
    std::string url;
    bool ok;
  };
  const Case kCases[] = {
      {"name", ca.ca_file().string(), "wss://localhost:" + std::to_string(good.port()) + "/ws/id", true},
      {"address", ca.ca_file().string(), "wss://127.0.0.1:" + std::to_string(good.port()), true},
      {"certificate for another name", ca.ca_file().string(),
       "wss://localhost:" + std::to_string(other.port()) + "/ws/id", false},
      {"CA not trusted", (ca.dir() / "none.pem").string(),
       "wss://localhost:" + std::to_string(good.port()) + "/ws/id", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    quorvane::testing::ScopedEnv env("SSL_CERT_FILE", c.ca_file);
    const Outcome got = open(c.url);
    if (c.ok) {
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.echoed, kEchoed);
    } else {
      EXPECT_TRUE(got.error.starts_with("TLS error: ")) << got.error;
    }
  }
}

// The server's certificate is verified for the URL's host: a name against the certificate's
// names (and sent as SNI), an address against its addresses (no SNI). A certificate that
// names only a host does not do for its address.
TEST(WebSocketConnect, TlsVerifiesTheNameOrTheAddressAndSendsSniForNamesOnly) {
  TestCa ca;
  ASSERT_TRUE(ca.ok());
  ASSERT_TRUE(testing::issue_tls_name_certs(ca));
  quorvane::testing::ScopedEnv env("SSL_CERT_FILE", ca.ca_file().string());
  quorvane::testing::ScopedEnv dir_env("SSL_CERT_DIR", (ca.dir() / "no-dir").string());
  for (const auto& c : testing::tls_name_cases()) {
    SCOPED_TRACE(c.name);
    WsServer server(std::pair{ca.cert(c.cert).string(), ca.key(c.cert).string()}, c.v6);
    const Outcome got = open("wss://" + c.host + ":" + std::to_string(server.port()) + "/ws/id");
    if (c.ok) {
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.echoed, kEchoed);
    } else {
      EXPECT_TRUE(got.error.starts_with("TLS error: ")) << got.error;
    }
    const auto sni = server.seen().sni_after(1);
    ASSERT_EQ(sni.size(), 1u);
    EXPECT_EQ(sni[0], c.sni);
  }
}

TEST(WebSocketConnect, Failures) {
  ScriptedPeer silent([](int fd) { testing::wait_close(fd); });
  ScriptedPeer refuses([](int fd) {
    testing::read_request(fd);
    testing::write_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  });
  ScriptedPeer not_http([](int fd) {
    testing::read_request(fd);
    testing::write_all(fd, "SSH-2.0-nothing\r\n\r\n");
  });
  const std::string closed = std::to_string(testing::free_port());
  struct Case {
    const char* name;
    std::string url;
    uint64_t ms;
    std::string error;  // a prefix
  };
  const Case kCases[] = {
      {"silent server", "ws://127.0.0.1:" + std::to_string(silent.port()) + "/ws/id", 300,
       "deadline has elapsed"},
      {"zero time-out", "ws://127.0.0.1:" + std::to_string(silent.port()), 0, "deadline has elapsed"},
      {"HTTP error status", "ws://127.0.0.1:" + std::to_string(refuses.port()), 5000,
       "HTTP error: 403 Forbidden"},
      {"not HTTP", "ws://127.0.0.1:" + std::to_string(not_http.port()), 5000, "WebSocket protocol error: "},
      {"refused", "ws://127.0.0.1:" + closed, 5000, "Connection refused"},
      {"no host", "ws:///ws/id", 5000, "URL error: "},
      {"not a URL", "ws://a b/", 5000, "URL error: "},
      {"other scheme", "http://127.0.0.1:" + closed, 5000, "URL error: Unsupported URL scheme"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const Outcome got = open(c.url, c.ms);
    EXPECT_TRUE(got.error.starts_with(c.error)) << got.error;
    if (c.ms == 300) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    }
  }
}

// An answer other than 101 is refused once its header is in: its body, of any length, is
// never read. The server counts the body bytes it got rid of before the client went; what
// the kernel buffers hold is far below the 8 MiB that reading the body takes.
TEST(WebSocketConnect, DeclinedUpgradeIsRefusedWithoutReadingItsBody) {
  constexpr size_t kBody = 8 * 1024 * 1024;
  constexpr size_t kMostSent = 1024 * 1024;
  TestCa ca;
  ASSERT_TRUE(ca.ok());
  ASSERT_TRUE(ca.issue("localhost", "DNS:localhost,IP:127.0.0.1"));
  quorvane::testing::ScopedEnv env("SSL_CERT_FILE", ca.ca_file().string());
  quorvane::testing::ScopedEnv dir_env("SSL_CERT_DIR", (ca.dir() / "no-dir").string());
  const std::pair<std::string, std::string> cert{ca.cert("localhost").string(),
                                                 ca.key("localhost").string()};
  struct Case {
    const char* name;
    bool tls;
    std::string head;
    std::string error;
  };
  const Case kCases[] = {
      {"length given", false, "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n",
       "HTTP error: 200 OK"},
      {"body to the end of the stream", false, "HTTP/1.1 404 Not Found\r\n\r\n",
       "HTTP error: 404 Not Found"},
      {"chunked", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n800000\r\n",
       "HTTP error: 200 OK"},
      {"TLS", true, "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n", "HTTP error: 200 OK"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WsServer server(c.tls ? std::optional(cert) : std::nullopt, false, Answer{0, c.head, kBody});
    const Outcome got =
        open(std::string(c.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(got.error, c.error);
    EXPECT_LT(server.seen().body_sent_after_answer(), kMostSent);
  }
}

// The answer's header is read up to 8 KiB, in as many reads as it comes in; a longer one is
// refused, 101 or not. A 101 of about 150 bytes comes in two writes, cut inside a field with
// a pause between, or a byte a write.
TEST(WebSocketConnect, AnswerHeaderInPiecesOfAtMost8KiB) {
  const std::string long_field = "X-Pad: " + std::string(8200, 'p') + "\r\n";
  struct Case {
    const char* name;
    Answer answer;
    std::string error;  // empty: it connects
  };
  const Case kCases[] = {
      {"101 just under the limit", Answer{7800, std::nullopt, 0}, ""},
      {"101 over the limit", Answer{8200, std::nullopt, 0},
       "WebSocket protocol error: header limit exceeded"},
      {"200 over the limit", Answer{0, "HTTP/1.1 200 OK\r\n" + long_field + "\r\n", 0},
       "WebSocket protocol error: header limit exceeded"},
      {"101 in two pieces", Answer{0, std::nullopt, 0, 100, 200ms}, ""},
      {"101 a byte a write", Answer{0, std::nullopt, 0, 1, 1ms}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WsServer server(std::nullopt, false, c.answer);
    const Outcome got = open("ws://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(got.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(got.echoed, kEchoed);
    }
  }
}

// ---- Name lookups under the deadline ----

// The limit of a connect whose lookup outlasts it. A lookup whose caller has gone is not
// begun, and the tests wait for theirs to begin: room for a pool thread that comes late.
constexpr uint64_t kLookupLimitMs = 1000;
constexpr auto kLookupLimit = std::chrono::milliseconds(kLookupLimitMs);

// Every job on the process's lookup pool has ended once as many as it can run meet there.
bool lookups_ended() {
  return testing::drain(tunnel::LookupPool::shared(), tunnel::kMaxLookupThreads);
}

// A lookup on the worker pool still works: the pool was left serving.
void expect_lookup_through_the_pool() {
  WsServer server;
  FakeResolver resolver;
  resolver.answers["after.test"] = {*SocketAddr::parse("127.0.0.1:0")};
  EXPECT_EQ(open("ws://after.test:" + std::to_string(server.port()), 5000, &resolver).echoed,
            kEchoed);
}

// The lookup outlasts the deadline: the connect ends at the deadline while the lookup goes
// on on its worker thread, whose late answer is dropped there (the caller's runtime is gone
// by then) without an exception that would end the process.
TEST(WebSocketConnectLookup, LookupThatOutlastsTheDeadline) {
  testing::GatedResolver resolver;
  const auto start = Clock::now();
  const Outcome got = open("ws://slow.test:9/ws/id", kLookupLimitMs, &resolver.get());
  const auto took = Clock::now() - start;
  EXPECT_EQ(got.error, "deadline has elapsed");
  EXPECT_GE(took, kLookupLimit - 10ms);
  EXPECT_LT(took, kLookupLimit + 1500ms);
  ASSERT_TRUE(resolver.wait_started(1));
  resolver.release();
  ASSERT_TRUE(lookups_ended());  // the worker thread has handled the late answer
  expect_lookup_through_the_pool();
}

// Several such connects at once: their lookups run side by side, and each connect ends at
// its own deadline.
TEST(WebSocketConnectLookup, SeveralSlowLookupsAtOnce) {
  testing::GatedResolver resolver;
  constexpr size_t kConnects = 6;
  asio::io_context io;
  std::vector<std::string> errors(kConnects);
  std::vector<Clock::duration> took(kConnects);
  const auto start = Clock::now();
  for (size_t i = 0; i < kConnects; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto conn = co_await websocket_connect("ws://slow" + std::to_string(i) + ".test:9",
                                                 kLookupLimitMs, resolver.get());
          errors[i] = conn ? "connected" : conn.error().text;
          took[i] = Clock::now() - start;
        },
        asio::detached);
  }
  io.run();
  for (size_t i = 0; i < kConnects; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i], "deadline has elapsed");
    EXPECT_GE(took[i], kLookupLimit - 10ms);
    EXPECT_LT(took[i], kLookupLimit + 1500ms);
  }
  EXPECT_TRUE(resolver.wait_started(kConnects));
  resolver.release();
  ASSERT_TRUE(lookups_ended());
  expect_lookup_through_the_pool();
}

// A limit of 0 with a lookup that answers at once: the deadline has passed before the
// answer can come back, every time, and nothing of the abandoned lookup ends the process.
// With every thread of the pool held, each lookup is still waiting for one when its caller
// has gone, and is then not run.
TEST(WebSocketConnectLookup, ZeroTimeLimitWithAnInstantLookup) {
  WsServer server;
  testing::GatedResolver resolver(0ms);
  const std::string url = "ws://now.test:" + std::to_string(server.port());
  for (const bool pool_held : {false, true}) {
    SCOPED_TRACE(pool_held ? "pool held" : "pool free");
    testing::HeldJobs busy;
    if (pool_held) {
      for (size_t i = 0; i < tunnel::kMaxLookupThreads; ++i) {
        tunnel::LookupPool::shared().post(busy.job());
      }
      ASSERT_TRUE(busy.wait_started(tunnel::kMaxLookupThreads));
    }
    const size_t looked_up = resolver.started();
    for (int i = 0; i < 30; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(open(url, 0, &resolver.get()).error, "deadline has elapsed");
    }
    busy.release();
    ASSERT_TRUE(lookups_ended());
    if (pool_held) {
      EXPECT_EQ(resolver.started(), looked_up);
    }
  }
  expect_lookup_through_the_pool();
}

// The lookup alone under a deadline, as any caller may bound it: the same rule.
TEST(WebSocketConnectLookup, BoundedLookupOnTheWorker) {
  testing::GatedResolver resolver;
  const auto start = Clock::now();
  auto got = run_co(timeout(200, tunnel::resolve_on_worker(resolver.get(), "slow.test", 9)));
  EXPECT_LT(Clock::now() - start, 1500ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_deadline());
  resolver.release();
  ASSERT_TRUE(lookups_ended());
  // Unbounded, the answer comes back.
  testing::GatedResolver quick(0ms);
  auto answer = run_co(tunnel::resolve_on_worker(quick.get(), "quick.test", 7));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ((*answer)[0].to_string(), "127.0.0.1:7");
}

}  // namespace
}  // namespace zel_common::websocket
