// Framed TCP and WebSocket connections against scripted loopback peers.
#include "libs/zel_common/src/net/stream.h"

#include <sys/mman.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "libs/zel_common/src/net/rendezvous_messages.h"
#include "libs/zel_common/src/net/stream_internal.h"
#include "libs/zel_common/src/time_limit.h"
#include "tests/test_support.h"

namespace zel_common {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using stream_internal::ErrorCode;

std::string str(const Frame& f) {
  return std::string(f.begin(), f.end());
}
Frame frame_of(std::string_view s) {
  return Frame(s.begin(), s.end());
}
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The header of a frame of n bytes, as the codec writes it.
std::string header(uint64_t n) {
  std::string out;
  size_t len = n <= 0x3F ? 1 : n <= 0x3FFF ? 2 : n <= 0x3FFFFF ? 3 : 4;
  uint64_t v = (n << 2) | (len - 1);
  for (size_t i = 0; i < len; ++i, v >>= 8) out.push_back(static_cast<char>(v & 0xFF));
  return out;
}
std::string framed(std::string_view payload) {
  return header(payload.size()) + std::string(payload);
}

FrameCipher::Key key_of(uint8_t seed) {
  FrameCipher::Key k{};
  for (auto& b : k) b = seed++;
  return k;
}

// One result of a receive, in a comparable form.
struct Got {
  enum Kind { kFrame, kNone, kError } kind;
  std::string text;  // the frame's bytes or the error's text
  bool operator==(const Got&) const = default;
};
Got frame_got(std::string s) {
  return {Got::kFrame, std::move(s)};
}
Got none_got() {
  return {Got::kNone, ""};
}
Got error_got(std::string s) {
  return {Got::kError, std::move(s)};
}

Got to_got(const NextFrame& r) {
  if (!r) return error_got(r.error().text);
  if (!*r) return none_got();
  return frame_got(str(**r));
}

void PrintTo(const Got& g, std::ostream* os) {
  *os << (g.kind == Got::kFrame  ? "frame "
          : g.kind == Got::kNone ? "none "
                                 : "error ")
      << '"' << g.text << '"';
}

// An io_context for the connection under test, and a connected loopback pair whose peer end
// is driven with blocking calls from the test itself.
class LoopbackFixture : public ::testing::Test {
 protected:
  void connect(const char* ip = "127.0.0.1") {
    tcp::acceptor acceptor(peer_io_, tcp::endpoint(asio::ip::make_address(ip), 0));
    tcp::socket client(io_);
    client.connect(acceptor.local_endpoint());
    peer_ = std::make_unique<tcp::socket>(acceptor.accept());
    local_ = stream_internal::from_endpoint(client.local_endpoint());
    client_ = std::move(client);
  }

  TcpFramedConn make_tcp(std::string_view leftover = {}) {
    return stream_internal::make_tcp_framed_conn(std::move(*client_), local_, leftover);
  }

  void peer_write(std::string_view bytes) { asio::write(*peer_, asio::buffer(bytes)); }
  void peer_close() { peer_->shutdown(tcp::socket::shutdown_send); }
  std::string peer_read(size_t n) {
    std::string out(n, '\0');
    asio::read(*peer_, asio::buffer(out));
    return out;
  }

  template <typename T>
  T run(asio::awaitable<T> op) {
    // Until the operation is done: a scripted server may still be waiting for more.
    io_.restart();
    auto fut = asio::co_spawn(io_, std::move(op), asio::use_future);
    while (fut.wait_for(0s) != std::future_status::ready) io_.run_one();
    return fut.get();
  }

  asio::io_context io_;
  asio::io_context peer_io_;
  std::optional<tcp::socket> client_;
  std::unique_ptr<tcp::socket> peer_;
  SocketAddr local_;
};

using TcpFramedTest = LoopbackFixture;

TEST_F(TcpFramedTest, ReadsWhatThePeerSentThenTheEnd) {
  struct Case {
    const char* name;
    std::string leftover;  // already read by a proxy handshake
    std::string wire;      // sent by the peer before it closes
    std::vector<Got> expected;
  };
  const std::string big(70000, 'b');
  const Case kCases[] = {
      {"two frames in one segment, then close",
       "",
       framed("ab") + framed("cde"),
       {frame_got("ab"), frame_got("cde"), none_got(), none_got()}},
      {"empty frame", "", framed(""), {frame_got(""), none_got()}},
      {"half a frame",
       "",
       header(10) + "12345",
       {error_got("bytes remaining on stream"), none_got(), none_got()}},
      {"header only", "", header(10), {none_got(), none_got()}},
      {"part of a header",
       "",
       header(100).substr(0, 1),
       {error_got("bytes remaining on stream"), none_got()}},
      {"frame of three-byte header", "", framed(big), {frame_got(big), none_got()}},
      {"announced length over 64 MiB",
       "",
       header(kMaxReceivedFrame + 1) + "xyz",
       {error_got("Too big packet"), none_got()}},
      {"64 MiB announced, then close", "", header(kMaxReceivedFrame), {none_got()}},
      {"leftover holds a frame and a half",
       framed("one") + header(3) + "t",
       "wo",
       {frame_got("one"), frame_got("two"), none_got()}},
      {"leftover only", framed("x"), "", {frame_got("x"), none_got()}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    connect();
    TcpFramedConn conn = make_tcp(c.leftover);
    EXPECT_EQ(conn.local_addr(), local_);
    peer_write(c.wire);
    peer_close();
    for (size_t i = 0; i < c.expected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(to_got(run(tcp_framed_next(conn))), c.expected[i]);
    }
    EXPECT_LE(conn.read_buffer_capacity(), 4 * kConnBufferCapacity + 2 * c.wire.size());
  }
}

TEST_F(TcpFramedTest, FrameLimitOfItsOwnRefusesALongerFrameAtItsHeader) {
  struct Case {
    const char* name;
    std::string wire;
    std::vector<Got> expected;
  };
  const std::string limit(16, 'x');
  const Case kCases[] = {
      {"a frame at the limit", framed(limit), {frame_got(limit), none_got()}},
      {"one byte over", framed(limit + "y"), {error_got("Too big packet"), none_got()}},
      {"60 MiB announced after a frame",
       framed(limit) + header(60u << 20) + std::string(100000, 'z'),
       {frame_got(limit), error_got("Too big packet"), none_got()}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    connect();
    TcpFramedConn conn = make_tcp();
    EXPECT_EQ(conn.max_received_frame(), kMaxReceivedFrame);
    conn.set_max_received_frame(16);
    std::thread writer([&] {
      boost::system::error_code ignored;
      asio::write(*peer_, asio::buffer(c.wire), ignored);  // the reader stops part-way
      peer_->shutdown(tcp::socket::shutdown_send, ignored);
    });
    for (size_t i = 0; i < c.expected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(to_got(run(tcp_framed_next(conn))), c.expected[i]);
    }
    // Nothing was taken for the refused frame beyond the bytes already read.
    EXPECT_EQ(conn.read_buffer_capacity(), kConnBufferCapacity);
    conn = TcpFramedConn();  // the writer's peer closes
    writer.join();
  }
}

TEST_F(TcpFramedTest, ReceiveTimeLimitGivesNoFrameAndKeepsPartialFrames) {
  connect();
  ConnStream conn(make_tcp());
  // Nothing buffered: no frame, not an error.
  EXPECT_EQ(to_got(run(conn_next_timeout(conn, 0))), none_got());
  EXPECT_EQ(to_got(run(conn_next_timeout(conn, 30))), none_got());

  // Two frames in one segment: the first receive buffers both, the second needs no wait.
  peer_write(framed("first") + framed("second") + header(6) + "thi");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(to_got(run(conn_next_timeout(conn, 1000))), frame_got("first"));
  EXPECT_EQ(to_got(run(conn_next_timeout(conn, 0))), frame_got("second"));
  // Half a frame is kept across a time-out.
  EXPECT_EQ(to_got(run(conn_next_timeout(conn, 20))), none_got());
  peer_write("rd!");
  EXPECT_EQ(to_got(run(conn_next_timeout(conn, 1000))), frame_got("third!"));
}

TEST_F(TcpFramedTest, SendsFramesSealedOrPlain) {
  connect();
  TcpFramedConn conn = make_tcp();
  const std::string plain = "hello";
  ASSERT_TRUE(run(tcp_framed_send_bytes(conn, span_of(plain))));
  EXPECT_EQ(peer_read(1 + plain.size()), framed(plain));

  conn.set_cipher(FrameCipher(key_of(1)));
  ASSERT_TRUE(run(tcp_framed_send_bytes(conn, span_of(plain))));
  // The header announces the sealed length.
  std::string wire = peer_read(1 + plain.size() + 16);
  EXPECT_EQ(wire.substr(0, 1), header(plain.size() + 16));
  FrameCipher peer(key_of(1));
  Frame sealed = frame_of(wire.substr(1));
  ASSERT_TRUE(peer.decrypt_frame(sealed));
  EXPECT_EQ(str(sealed), plain);

  // The raw send writes the bytes as given, cipher or not.
  ASSERT_TRUE(run(tcp_framed_send_raw(conn, span_of(plain))));
  EXPECT_EQ(peer_read(1 + plain.size()), framed(plain));
}

TEST_F(TcpFramedTest, SendsARendezvousMessageAsOneFrame) {
  connect();
  ConnStream conn(make_tcp());
  RendezvousEnvelope request;
  request.set(NatProbeRequest{3, {}});
  ASSERT_TRUE(run(conn_send_message(conn, request)));
  EXPECT_EQ(peer_read(6), framed("\xA2\x01\x02\x08\x03"));

  RendezvousEnvelope reply;
  reply.set(NatProbeResponse{21116, {}, {}});
  const auto bytes = rendezvous_envelope_write(reply);
  peer_write(framed(str(bytes)));
  auto got = run(conn_next_timeout(conn, 1000));
  ASSERT_TRUE(got && *got);
  auto decoded = rendezvous_envelope_merge(**got);
  ASSERT_TRUE(decoded);
  ASSERT_NE(decoded->get<NatProbeResponse>(), nullptr);
  EXPECT_EQ(decoded->get<NatProbeResponse>()->port, 21116);
}

TEST_F(TcpFramedTest, OpensReceivedFramesAndSurvivesOneThatDoesNot) {
  connect();
  TcpFramedConn conn = make_tcp();
  conn.set_cipher(FrameCipher(key_of(7)));
  FrameCipher peer(key_of(7));
  const Frame a = peer.encrypt_frame(span_of(std::string("alpha")));
  Frame bad = peer.encrypt_frame(span_of(std::string("beta")));
  bad.back() ^= 0x01;
  const Frame c = peer.encrypt_frame(span_of(std::string("gamma")));
  peer_write(framed(str(a)) + framed(str(bad)) + framed("z") + framed(str(c)));
  peer_close();
  const std::vector<Got> expected = {frame_got("alpha"), error_got("decryption error"),
                                     frame_got("z"), frame_got("gamma"), none_got()};
  for (const auto& e : expected) EXPECT_EQ(to_got(run(tcp_framed_next(conn))), e);
}

TEST_F(TcpFramedTest, SendTimeLimitAgainstAPeerThatDoesNotRead) {
  connect();
  TcpFramedConn conn = make_tcp();
  const std::string big(32 * 1024 * 1024, 'x');  // more than the loopback buffers hold

  // No bound: still waiting when the test gives up on it, which a short bound of the
  // connection's own would not be.
  const auto unbounded_start = std::chrono::steady_clock::now();
  auto unbounded = run(timeout(500, tcp_framed_send_bytes(conn, span_of(big))));
  const auto unbounded_took = std::chrono::steady_clock::now() - unbounded_start;
  ASSERT_FALSE(unbounded);
  EXPECT_TRUE(unbounded.error().is_deadline());
  EXPECT_GE(unbounded_took, 500ms);

  conn.set_send_timeout_ms(200);
  const auto start = std::chrono::steady_clock::now();
  auto bounded = run(tcp_framed_send_bytes(conn, span_of(big)));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().text, "deadline has elapsed");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
}

TEST_F(TcpFramedTest, RefusesAFrameTheHeaderCannotHold) {
  connect();
  TcpFramedConn conn = make_tcp();
  // 2^30 bytes of untouched anonymous memory: the refusal comes before any byte is read.
  const size_t size = size_t{1} << 30;
  void* region = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  auto r = run(tcp_framed_send_raw(conn, {static_cast<const uint8_t*>(region), size}));
  ::munmap(region, size);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Overflow");
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
  // Nothing of it reached the wire: the next frame is the first thing the peer reads.
  ASSERT_TRUE(run(tcp_framed_send_raw(conn, span_of(std::string("ok")))));
  EXPECT_EQ(peer_read(3), framed("ok"));
}

TEST_F(TcpFramedTest, WorksOverIpv6Loopback) {
  connect("::1");
  ConnStream conn(make_tcp());
  EXPECT_TRUE(conn_local_addr(conn).is_v6());
  peer_write(framed("six"));
  EXPECT_EQ(to_got(run(conn_next_timeout(conn, 1000))), frame_got("six"));
}

// A byte stream that plays back scripted results.
class ScriptedStream : public stream_internal::ByteStream {
 public:
  struct Step {
    ErrorCode ec;
    std::string bytes;  // read: what arrives; write: ignored
    size_t written = 0;
  };
  std::deque<Step> reads;
  std::deque<Step> writes;

  asio::awaitable<std::pair<ErrorCode, size_t>> read_some(std::span<char> into) override {
    if (reads.empty()) co_return std::pair{ErrorCode(asio::error::eof), size_t{0}};
    Step s = std::move(reads.front());
    reads.pop_front();
    const size_t n = std::min(s.bytes.size(), into.size());
    std::copy_n(s.bytes.data(), n, into.data());
    if (n < s.bytes.size()) reads.push_front({s.ec, s.bytes.substr(n)});
    co_return std::pair{s.ec, n};
  }

  asio::awaitable<std::pair<ErrorCode, size_t>> write_some(std::span<const char> from) override {
    if (writes.empty()) co_return std::pair{ErrorCode(), from.size()};
    Step s = writes.front();
    writes.pop_front();
    co_return std::pair{s.ec, std::min(s.written, from.size())};
  }
};

TEST_F(TcpFramedTest, StreamFailures) {
  struct Case {
    const char* name;
    std::deque<ScriptedStream::Step> reads;
    std::deque<ScriptedStream::Step> writes;
    std::vector<Got> expected_reads;
    std::optional<std::string> send_error;
    IoErrorKind send_kind = IoErrorKind::Other;
  };
  const ErrorCode reset = asio::error::connection_reset;
  const Case kCases[] = {
      {"read error, then the end, then reading on",
       {{reset, ""}, {{}, framed("after")}},
       {},
       {error_got(reset.message()), none_got(), frame_got("after"), none_got()},
       {}},
      {"bytes trickle in one at a time",
       {{{}, "\x0c"}, {{}, "a"}, {{}, "b"}, {{}, "c"}},
       {},
       {frame_got("abc"), none_got()},
       {}},
      {"stream takes no bytes",
       {},
       {{{}, "", 0}},
       {},
       std::string(kFrameWriteZeroText),
       IoErrorKind::WriteZero},
      {"write error", {}, {{reset, "", 0}}, {}, reset.message(), IoErrorKind::Os},
      {"short writes complete the frame", {}, {{{}, "", 1}, {{}, "", 2}}, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_unique<ScriptedStream>();
    stream->reads = c.reads;
    stream->writes = c.writes;
    TcpFramedConn conn = stream_internal::make_tcp_framed_conn(std::move(stream), SocketAddr());
    for (const auto& e : c.expected_reads) EXPECT_EQ(to_got(run(tcp_framed_next(conn))), e);
    if (c.writes.empty()) continue;
    auto sent = run(tcp_framed_send_bytes(conn, span_of(std::string("frame"))));
    if (c.send_error) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().text, *c.send_error);
      EXPECT_EQ(sent.error().kind, c.send_kind);
    } else {
      EXPECT_TRUE(sent);
    }
  }
}

// ---- WebSocket ----

// A Beast server on loopback that plays a script after the handshake, and a Beast client
// turned into the connection under test.
class WsFramedTest : public LoopbackFixture {
 protected:
  using Script = std::function<asio::awaitable<void>(websocket::stream<tcp::socket>&)>;

  static asio::awaitable<void> serve(tcp::acceptor& acceptor,
                                     std::unique_ptr<websocket::stream<tcp::socket>>* server,
                                     Script script) {
    *server = std::make_unique<websocket::stream<tcp::socket>>(
        co_await acceptor.async_accept(asio::use_awaitable));
    co_await (*server)->async_accept(asio::use_awaitable);
    co_await script(**server);
  }

  static asio::awaitable<WsFramedConn> dial(tcp::endpoint server) {
    websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
    co_await ws.next_layer().async_connect(server, asio::use_awaitable);
    co_await ws.async_handshake("127.0.0.1", "/ws/id", asio::use_awaitable);
    const SocketAddr local = stream_internal::from_endpoint(ws.next_layer().local_endpoint());
    co_return stream_internal::make_ws_framed_conn(std::move(ws), local, 0);
  }

  WsFramedConn open(Script script) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    io_.restart();
    server_done_ =
        asio::co_spawn(io_, serve(acceptor, &server_, std::move(script)), asio::use_future);
    return run(dial(acceptor.local_endpoint()));
  }

  std::unique_ptr<websocket::stream<tcp::socket>> server_;
  std::future<void> server_done_;
};

asio::awaitable<void> send_text(websocket::stream<tcp::socket>& ws, std::string s) {
  ws.text(true);
  co_await ws.async_write(asio::buffer(s), asio::use_awaitable);
}
asio::awaitable<void> send_binary(websocket::stream<tcp::socket>& ws, std::string s) {
  ws.binary(true);
  co_await ws.async_write(asio::buffer(s), asio::use_awaitable);
}

TEST_F(WsFramedTest, DataMessagesControlFramesAndClose) {
  FrameCipher server_cipher(key_of(3));
  const Frame sealed = server_cipher.encrypt_frame(span_of(std::string("secret")));
  WsFramedConn conn = open([&](websocket::stream<tcp::socket>& ws) -> asio::awaitable<void> {
    co_await send_binary(ws, str(sealed));
    co_await send_text(ws, "abc");  // never opened
    co_await ws.async_ping({}, asio::use_awaitable);
    co_await send_binary(ws, str(server_cipher.encrypt_frame(span_of(std::string("after")))));
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
  });
  conn.set_cipher(FrameCipher(key_of(3)));
  const std::vector<Got> expected = {frame_got("secret"), frame_got("abc"), frame_got("after"),
                                     none_got(), none_got()};
  for (const auto& e : expected) EXPECT_EQ(to_got(run(ws_framed_next(conn))), e);
}

TEST_F(WsFramedTest, SendsBinaryMessages) {
  std::string received;
  bool was_binary = false;
  WsFramedConn conn = open([&](websocket::stream<tcp::socket>& ws) -> asio::awaitable<void> {
    boost::beast::flat_buffer buf;
    co_await ws.async_read(buf, asio::use_awaitable);
    received = boost::beast::buffers_to_string(buf.data());
    was_binary = ws.got_binary();
  });
  conn.set_send_timeout_ms(5000);
  ASSERT_TRUE(run(ws_framed_send_bytes(conn, span_of(std::string("payload")))));
  io_.restart();
  while (server_done_.wait_for(0s) != std::future_status::ready) io_.run_one();
  EXPECT_EQ(received, "payload");
  EXPECT_TRUE(was_binary);
}

TEST_F(WsFramedTest, OtherErrorsAreLoggedOnceThenTheEnd) {
  WsFramedConn conn = open([&](websocket::stream<tcp::socket>& ws) -> asio::awaitable<void> {
    ws.next_layer().close();  // no close handshake
    co_return;
  });
  quorvane::testing::LogCapture logs;
  ConnStream stream(std::move(conn));
  auto first = run(conn_next_timeout(stream, 5000));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, IoErrorKind::Other);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].target, "zel_common::websocket");
  EXPECT_EQ(logs.lines()[0].message, first.error().text);
  EXPECT_EQ(to_got(run(conn_next_timeout(stream, 5000))), none_got());
  EXPECT_EQ(logs.lines().size(), 1u);
}

// The received-message limit is 64 MiB, not Beast's default of 16 MiB: a 20 MiB message
// arrives whole; one announced past 64 MiB is refused on its header, before its payload.
TEST_F(WsFramedTest, ReceivesMessagesUpTo64MiB) {
  std::string big(20 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  WsFramedConn conn = open([&](websocket::stream<tcp::socket>& ws) -> asio::awaitable<void> {
    co_await send_binary(ws, big);
    // A binary frame header (FIN, opcode 2, not masked) with the 64-bit length 64 MiB + 1,
    // written under Beast; no payload follows.
    std::string header = "\x82\x7f";
    const uint64_t len = kMaxReceivedFrame + 1;
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>(len >> shift));
    co_await asio::async_write(ws.next_layer(), asio::buffer(header), asio::use_awaitable);
    // The client answers the refusal with a close message and waits for the reply to it;
    // this server ends the stream instead.
    ws.next_layer().shutdown(tcp::socket::shutdown_send);
  });
  const NextFrame first = run(ws_framed_next(conn));
  ASSERT_TRUE(first && *first) << to_got(first).text;
  EXPECT_EQ((*first)->size(), big.size());
  EXPECT_TRUE(str(**first) == big);
  const NextFrame second = run(ws_framed_next(conn));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "The WebSocket message exceeded the locally configured limit");
}

TEST_F(WsFramedTest, SendsFramesSealedOnceACipherIsSet) {
  std::vector<std::string> received;
  WsFramedConn conn = open([&](websocket::stream<tcp::socket>& ws) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      boost::beast::flat_buffer buf;
      co_await ws.async_read(buf, asio::use_awaitable);
      received.push_back(boost::beast::buffers_to_string(buf.data()));
    }
  });
  const std::string plain = "hello";
  ASSERT_TRUE(run(ws_framed_send_bytes(conn, span_of(plain))));
  conn.set_cipher(FrameCipher(key_of(5)));
  ASSERT_TRUE(run(ws_framed_send_bytes(conn, span_of(plain))));
  // The raw send writes the bytes as given, cipher or not.
  ASSERT_TRUE(run(ws_framed_send_raw(conn, span_of(plain))));
  io_.restart();
  while (server_done_.wait_for(0s) != std::future_status::ready) io_.run_one();
  server_done_.get();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0], plain);
  EXPECT_EQ(received[1].size(), plain.size() + 16);
  FrameCipher peer(key_of(5));
  Frame sealed = frame_of(received[1]);
  ASSERT_TRUE(peer.decrypt_frame(sealed));
  EXPECT_EQ(str(sealed), plain);
  EXPECT_EQ(received[2], plain);
}

TEST_F(WsFramedTest, SendTimeLimitAgainstAPeerThatDoesNotRead) {
  WsFramedConn conn = open([&](websocket::stream<tcp::socket>&) -> asio::awaitable<void> {
    co_return;  // the server end stays open and never reads
  });
  const std::string big(32 * 1024 * 1024, 'x');  // more than the loopback buffers hold
  conn.set_send_timeout_ms(200);
  const auto start = std::chrono::steady_clock::now();
  // The outer limit only keeps a broken bound from hanging the test.
  auto bounded = run(timeout(10000, ws_framed_send_bytes(conn, span_of(big))));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().text, "deadline has elapsed");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace zel_common
