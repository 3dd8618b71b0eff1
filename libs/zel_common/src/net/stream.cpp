#include "libs/zel_common/src/net/stream.h"

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <optional>
#include <utility>

#include "libs/zel_common/src/logger.h"
#include "libs/zel_common/src/net/bytes_codec.h"
#include "libs/zel_common/src/net/rendezvous_messages.h"
#include "libs/zel_common/src/net/stream_internal.h"
#include "libs/zel_common/src/time_limit.h"

namespace zel_common {

namespace asio = boost::asio;
namespace codec = bytes_codec;
using stream_internal::ByteStream;
using stream_internal::ErrorCode;
using stream_internal::WsMessageStream;

namespace {

constexpr std::string_view kWebSocketTarget = "zel_common::websocket";

std::string_view as_chars(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool is_cancellation(const ErrorCode& ec) {
  return ec == asio::error::operation_aborted;
}

}  // namespace

// ---- TCP ----

struct TcpFramedConn::Impl {
  std::unique_ptr<ByteStream> stream;
  codec::BytesCodec codec;
  codec::ByteBuffer read_buffer{kConnBufferCapacity};
  codec::ByteBuffer write_buffer{kConnBufferCapacity};
  bool eof = false;       // the last read returned 0 bytes
  bool readable = false;  // read_buffer may hold a frame
  bool errored = false;   // the last read or decode failed
  SocketAddr local_addr;
  std::optional<FrameCipher> encrypt;
  uint64_t send_timeout_ms = 0;
};

TcpFramedConn::TcpFramedConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpFramedConn::TcpFramedConn() = default;
TcpFramedConn::TcpFramedConn(TcpFramedConn&&) noexcept = default;
TcpFramedConn& TcpFramedConn::operator=(TcpFramedConn&&) noexcept = default;
TcpFramedConn::~TcpFramedConn() = default;

SocketAddr TcpFramedConn::local_addr() const {
  return impl_->local_addr;
}
uint64_t TcpFramedConn::send_timeout_ms() const {
  return impl_->send_timeout_ms;
}
void TcpFramedConn::set_send_timeout_ms(uint64_t ms) {
  impl_->send_timeout_ms = ms;
}
void TcpFramedConn::set_cipher(FrameCipher cipher) {
  impl_->encrypt.emplace(std::move(cipher));
}
const FrameCipher* TcpFramedConn::cipher() const {
  return impl_->encrypt ? &*impl_->encrypt : nullptr;
}
uint64_t TcpFramedConn::max_received_frame() const {
  return impl_->codec.max_packet_length;
}
void TcpFramedConn::set_max_received_frame(uint64_t bytes) {
  impl_->codec.max_packet_length = bytes;
}
size_t TcpFramedConn::buffered_bytes() const {
  return impl_->read_buffer.size();
}
size_t TcpFramedConn::read_buffer_capacity() const {
  return impl_->read_buffer.capacity();
}

namespace stream_internal {

TcpFramedConn TcpAccess::make(std::unique_ptr<ByteStream> stream, const SocketAddr& local_addr,
                              std::string_view leftover) {
  auto impl = std::make_unique<TcpFramedConn::Impl>();
  impl->stream = std::move(stream);
  impl->codec.max_packet_length = kMaxReceivedFrame;
  impl->local_addr = local_addr;
  if (!leftover.empty()) {
    impl->read_buffer.append(leftover);
    impl->readable = true;
  }
  return TcpFramedConn(std::move(impl));
}

ByteStream& TcpAccess::stream(TcpFramedConn& conn) {
  return *conn.impl_->stream;
}

}  // namespace stream_internal

namespace {

using TcpImpl = TcpFramedConn::Impl;

asio::awaitable<SendResult> flush_write_buffer(TcpImpl& c) {
  while (!c.write_buffer.empty()) {
    const std::string_view pending = c.write_buffer.view();
    auto [ec, n] = co_await c.stream->write_some({pending.data(), pending.size()});
    if (ec) co_return tl::unexpected(IoError::os(ec));
    if (n == 0) {
      co_return tl::unexpected(IoError::make(IoErrorKind::WriteZero, kFrameWriteZeroText));
    }
    c.write_buffer.consume(n);
  }
  co_return SendResult{};
}

asio::awaitable<SendResult> tcp_send_unbounded(TcpImpl& c, std::span<const uint8_t> frame) {
  if (c.write_buffer.size() >= kConnBufferCapacity) {
    // Left by a send that was abandoned half-way.
    auto flushed = co_await flush_write_buffer(c);
    if (!flushed) co_return flushed;
  }
  auto framed = codec::bytes_codec_encode(c.codec, as_chars(frame), c.write_buffer);
  if (!framed) co_return framed;
  co_return co_await flush_write_buffer(c);
}

// A frame from the read buffer, copied out (the view dies with the next read).
Frame take_frame(std::string_view view) {
  return Frame(view.begin(), view.end());
}

asio::awaitable<NextFrame> tcp_next_plain(TcpImpl& c) {
  if (c.errored) {
    c.errored = false;
    c.readable = false;
    co_return std::nullopt;
  }
  for (;;) {
    if (c.readable) {
      codec::DecodeResult decoded = c.eof ? codec::bytes_codec_decode_eof(c.codec, c.read_buffer)
                                          : codec::bytes_codec_decode(c.codec, c.read_buffer);
      if (!decoded) {
        c.errored = true;
        co_return tl::unexpected(std::move(decoded.error()));
      }
      if (*decoded) co_return take_frame(**decoded);
      c.readable = false;
      if (c.eof) co_return std::nullopt;
    } else if (c.eof) {
      // Nothing can follow the end of a byte stream, and Asio's edge-triggered reactor would
      // wait for ever on a second read after it.
      co_return std::nullopt;
    }
    std::span<char> room = c.read_buffer.prepare(1);
    auto [ec, n] = co_await c.stream->read_some(room);
    if (ec && ec != asio::error::eof) {
      // A receive abandoned at its time limit leaves the reader as it was.
      if (is_cancellation(ec)) co_return std::nullopt;
      c.errored = true;
      co_return tl::unexpected(IoError::os(ec));
    }
    if (ec || n == 0) {
      c.eof = true;
    } else {
      c.read_buffer.commit(n);
      c.eof = false;
    }
    c.readable = true;
  }
}

tl::expected<void, IoError> open_frame(std::optional<FrameCipher>& encrypt, Frame& frame) {
  if (!encrypt) return {};
  return encrypt->decrypt_frame(frame);
}

}  // namespace

asio::awaitable<SendResult> tcp_framed_send_raw(TcpFramedConn& conn,
                                                std::span<const uint8_t> frame) {
  TcpImpl& c = *stream_internal::TcpAccess::impl(conn);
  if (c.send_timeout_ms == 0) co_return co_await tcp_send_unbounded(c, frame);
  co_return co_await timeout(c.send_timeout_ms, tcp_send_unbounded(c, frame));
}

asio::awaitable<SendResult> tcp_framed_send_bytes(TcpFramedConn& conn,
                                                  std::span<const uint8_t> frame) {
  TcpImpl& c = *stream_internal::TcpAccess::impl(conn);
  if (!c.encrypt) co_return co_await tcp_framed_send_raw(conn, frame);
  const Frame sealed = c.encrypt->encrypt_frame(frame);
  co_return co_await tcp_framed_send_raw(conn, sealed);
}

asio::awaitable<NextFrame> tcp_framed_next(TcpFramedConn& conn) {
  TcpImpl& c = *stream_internal::TcpAccess::impl(conn);
  NextFrame next = co_await tcp_next_plain(c);
  if (!next || !*next) co_return next;
  if (auto opened = open_frame(c.encrypt, **next); !opened) {
    co_return tl::unexpected(std::move(opened.error()));
  }
  co_return next;
}

// ---- WebSocket ----

struct WsFramedConn::Impl {
  std::unique_ptr<WsMessageStream> stream;
  boost::beast::flat_buffer buffer;
  bool ended = false;  // closed, failed or abandoned: every later receive gives no frame
  SocketAddr local_addr;
  std::optional<FrameCipher> encrypt;
  uint64_t send_timeout_ms = 0;
};

WsFramedConn::WsFramedConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsFramedConn::WsFramedConn() = default;
WsFramedConn::WsFramedConn(WsFramedConn&&) noexcept = default;
WsFramedConn& WsFramedConn::operator=(WsFramedConn&&) noexcept = default;
WsFramedConn::~WsFramedConn() = default;

SocketAddr WsFramedConn::local_addr() const {
  return impl_->local_addr;
}
uint64_t WsFramedConn::send_timeout_ms() const {
  return impl_->send_timeout_ms;
}
void WsFramedConn::set_send_timeout_ms(uint64_t ms) {
  impl_->send_timeout_ms = ms;
}
void WsFramedConn::set_cipher(FrameCipher cipher) {
  impl_->encrypt.emplace(std::move(cipher));
}
const FrameCipher* WsFramedConn::cipher() const {
  return impl_->encrypt ? &*impl_->encrypt : nullptr;
}

namespace stream_internal {

WsFramedConn WsAccess::make(std::unique_ptr<WsMessageStream> stream, const SocketAddr& local_addr,
                            uint64_t send_timeout_ms) {
  auto impl = std::make_unique<WsFramedConn::Impl>();
  impl->stream = std::move(stream);
  impl->local_addr = local_addr;
  impl->send_timeout_ms = send_timeout_ms;
  return WsFramedConn(std::move(impl));
}

WsMessageStream& WsAccess::stream(WsFramedConn& conn) {
  return *conn.impl_->stream;
}

}  // namespace stream_internal

namespace {

using WsImpl = WsFramedConn::Impl;

asio::awaitable<SendResult> ws_send_unbounded(WsImpl& c, std::span<const uint8_t> frame) {
  const ErrorCode ec = co_await c.stream->write_binary(frame);
  if (ec) co_return tl::unexpected(IoError::make(IoErrorKind::Other, ec.message()));
  co_return SendResult{};
}

}  // namespace

asio::awaitable<SendResult> ws_framed_send_raw(WsFramedConn& conn, std::span<const uint8_t> frame) {
  WsImpl& c = *stream_internal::WsAccess::impl(conn);
  if (c.send_timeout_ms == 0) co_return co_await ws_send_unbounded(c, frame);
  co_return co_await timeout(c.send_timeout_ms, ws_send_unbounded(c, frame));
}

asio::awaitable<SendResult> ws_framed_send_bytes(WsFramedConn& conn,
                                                 std::span<const uint8_t> frame) {
  WsImpl& c = *stream_internal::WsAccess::impl(conn);
  if (!c.encrypt) co_return co_await ws_framed_send_raw(conn, frame);
  const Frame sealed = c.encrypt->encrypt_frame(frame);
  co_return co_await ws_framed_send_raw(conn, sealed);
}

asio::awaitable<NextFrame> ws_framed_next(WsFramedConn& conn) {
  WsImpl& c = *stream_internal::WsAccess::impl(conn);
  if (c.ended) co_return std::nullopt;
  bool text = false;
  const ErrorCode ec = co_await c.stream->read(c.buffer, text);
  if (ec) {
    c.ended = true;
    c.buffer.clear();
    if (ec == boost::beast::websocket::error::closed || is_cancellation(ec)) {
      co_return std::nullopt;
    }
    const std::string message = ec.message();
    LOG_ERROR(kWebSocketTarget, "{}", message);
    co_return tl::unexpected(IoError::make(IoErrorKind::Other, message));
  }
  const auto data = c.buffer.cdata();
  Frame frame(static_cast<const uint8_t*>(data.data()),
              static_cast<const uint8_t*>(data.data()) + data.size());
  c.buffer.clear();
  if (!text) {
    if (auto opened = open_frame(c.encrypt, frame); !opened) {
      co_return tl::unexpected(std::move(opened.error()));
    }
  }
  co_return frame;
}

// ---- Either ----

void ConnStream::set_cipher(FrameCipher cipher) {
  std::visit([&](auto& c) { c.set_cipher(std::move(cipher)); }, conn_);
}

SocketAddr conn_local_addr(const ConnStream& conn) {
  return std::visit([](const auto& c) { return c.local_addr(); }, conn.conn_);
}

asio::awaitable<SendResult> conn_send_message(ConnStream& conn,
                                              const RendezvousEnvelope& envelope) {
  // The encoder has no failure of its own: every envelope encodes.
  const std::vector<uint8_t> bytes = rendezvous_envelope_write(envelope);
  if (conn.is_tcp()) co_return co_await tcp_framed_send_bytes(conn.tcp(), bytes);
  co_return co_await ws_framed_send_bytes(conn.websocket(), bytes);
}

asio::awaitable<NextFrame> conn_next_timeout(ConnStream& conn, uint64_t ms) {
  // Not a conditional expression: gcc 12 destroys temporaries of a co_await inside one twice.
  Bounded<NextFrame> next;
  if (conn.is_tcp()) {
    next = co_await timeout(ms, tcp_framed_next(conn.tcp()));
  } else {
    next = co_await timeout(ms, ws_framed_next(conn.websocket()));
  }
  if (!next && next.error().is_deadline()) co_return std::nullopt;
  co_return next;
}

}  // namespace zel_common
