// How the connect paths build the connections of stream.h. For .cpp files of the transport
// only: it brings in Asio and Beast.
//
// TCP (direct, or the tunnel a proxy handshake left):
//   auto conn = stream_internal::make_tcp_framed_conn(std::move(stream), local_addr, leftover);
// `stream` is any Asio async byte stream owned by value (ip::tcp::socket, ssl::stream<...>,
// beast::tcp_stream); it is boxed behind ByteStream. `leftover` holds bytes the handshake
// already read past its reply; they are the start of the frame stream. End of input is
// asio::error::eof; any other read error is reported as it is (a TLS stream closed without
// close_notify included).
//
// WebSocket (after a successful client handshake):
//   auto conn = stream_internal::make_ws_framed_conn(std::move(ws), local_addr, timeout_ms);
// `ws` is a beast::websocket::stream over any next layer; the factory sets the 64 MiB
// message limit.
//
// Sockets: new_socket (tcp.h) gives a bound descriptor; adopt_tcp_socket turns it into an
// Asio socket on the caller's executor for async_connect.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "libs/zel_common/src/net/stream.h"
#include "libs/zel_common/src/net/tcp.h"

namespace zel_common::stream_internal {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// The boxed byte stream under a TcpFramedConn.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into `into`, or reports the end (asio::error::eof) or an error.
  virtual asio::awaitable<std::pair<ErrorCode, size_t>> read_some(std::span<char> into) = 0;
  // Writes some of `from`: the count written, or an error.
  virtual asio::awaitable<std::pair<ErrorCode, size_t>> write_some(std::span<const char> from) = 0;
};

template <typename Stream>
class BoxedByteStream final : public ByteStream {
 public:
  explicit BoxedByteStream(Stream stream) : stream_(std::move(stream)) {}

  asio::awaitable<std::pair<ErrorCode, size_t>> read_some(std::span<char> into) override {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(into.data(), into.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
  }

  asio::awaitable<std::pair<ErrorCode, size_t>> write_some(std::span<const char> from) override {
    auto [ec, n] = co_await stream_.async_write_some(asio::buffer(from.data(), from.size()),
                                                     asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
  }

  Stream& stream() { return stream_; }

 private:
  Stream stream_;
};

// The WebSocket client under a WsFramedConn.
class WsMessageStream {
 public:
  virtual ~WsMessageStream() = default;
  // Reads the next data message into `buffer` (control frames are answered and skipped by
  // the client); true in `text` for a text message. websocket::error::closed after a close.
  virtual asio::awaitable<ErrorCode> read(boost::beast::flat_buffer& buffer, bool& text) = 0;
  // Sends one binary message and flushes it.
  virtual asio::awaitable<ErrorCode> write_binary(std::span<const uint8_t> payload) = 0;
};

template <typename NextLayer>
class BoxedWsStream final : public WsMessageStream {
 public:
  explicit BoxedWsStream(boost::beast::websocket::stream<NextLayer> ws) : ws_(std::move(ws)) {
    ws_.read_message_max(kMaxReceivedFrame);
  }

  asio::awaitable<ErrorCode> read(boost::beast::flat_buffer& buffer, bool& text) override {
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    text = !ec && ws_.got_text();
    co_return ec;
  }

  asio::awaitable<ErrorCode> write_binary(std::span<const uint8_t> payload) override {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(payload.data(), payload.size()),
                                            asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }

  boost::beast::websocket::stream<NextLayer>& ws() { return ws_; }

 private:
  boost::beast::websocket::stream<NextLayer> ws_;
};

struct TcpAccess {
  static TcpFramedConn make(std::unique_ptr<ByteStream> stream, const SocketAddr& local_addr,
                            std::string_view leftover);
  static ByteStream& stream(TcpFramedConn& conn);
  static TcpFramedConn::Impl* impl(TcpFramedConn& conn) { return conn.impl_.get(); }
};

struct WsAccess {
  static WsFramedConn make(std::unique_ptr<WsMessageStream> stream, const SocketAddr& local_addr,
                           uint64_t send_timeout_ms);
  static WsMessageStream& stream(WsFramedConn& conn);
  static WsFramedConn::Impl* impl(WsFramedConn& conn) { return conn.impl_.get(); }
};

// A TcpFramedConn over a boxed stream: no cipher, no send bound, buffers of 8192 bytes with
// `leftover` already in the read buffer.
inline TcpFramedConn make_tcp_framed_conn(std::unique_ptr<ByteStream> stream,
                                          const SocketAddr& local_addr,
                                          std::string_view leftover = {}) {
  return TcpAccess::make(std::move(stream), local_addr, leftover);
}

template <typename Stream>
requires(!std::is_convertible_v<Stream, std::unique_ptr<ByteStream>>) TcpFramedConn
    make_tcp_framed_conn(Stream stream, const SocketAddr& local_addr,
                         std::string_view leftover = {}) {
  return TcpAccess::make(std::make_unique<BoxedByteStream<Stream>>(std::move(stream)), local_addr,
                         leftover);
}

// A WsFramedConn: no cipher, sends bounded by send_timeout_ms (0: no bound).
inline WsFramedConn make_ws_framed_conn(std::unique_ptr<WsMessageStream> stream,
                                        const SocketAddr& local_addr, uint64_t send_timeout_ms) {
  return WsAccess::make(std::move(stream), local_addr, send_timeout_ms);
}

template <typename NextLayer>
WsFramedConn make_ws_framed_conn(boost::beast::websocket::stream<NextLayer> ws,
                                 const SocketAddr& local_addr, uint64_t send_timeout_ms) {
  return WsAccess::make(std::make_unique<BoxedWsStream<NextLayer>>(std::move(ws)), local_addr,
                        send_timeout_ms);
}

inline asio::ip::tcp::endpoint to_endpoint(const SocketAddr& addr) {
  asio::ip::tcp::endpoint ep;
  std::memcpy(ep.data(), addr.raw(), addr.raw_len());
  return ep;
}

inline SocketAddr from_endpoint(const asio::ip::tcp::endpoint& ep) {
  return SocketAddr::from_sockaddr(ep.data(), static_cast<socklen_t>(ep.size()))
      .value_or(SocketAddr());
}

// Hands a descriptor from new_socket to an Asio socket of the address's family.
inline tl::expected<asio::ip::tcp::socket, IoError> adopt_tcp_socket(
    const asio::any_io_executor& executor, OwnedFd fd, const SocketAddr& bound_to) {
  asio::ip::tcp::socket socket(executor);
  ErrorCode ec;
  socket.assign(bound_to.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd.get(), ec);
  if (ec) return tl::unexpected(IoError::os(ec));
  fd.release();
  return socket;
}

}  // namespace zel_common::stream_internal
