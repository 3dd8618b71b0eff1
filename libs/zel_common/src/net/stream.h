// The message connection to a rendezvous server: whole frames in both directions, either cut
// from a TCP byte stream by the frame codec (TcpFramedConn) or carried one per binary
// WebSocket message (WsFramedConn), optionally sealed by a FrameCipher. ConnStream is the
// one of the two a connect operation gave. Connections are built by the connect paths
// through stream_internal.h; this header shows no Asio or Beast type.
//
// A connection belongs to the task that opened it and runs on that task's io_context; its
// sends and receives never overlap. Nothing locks. Dropping a connection closes the socket
// without a WebSocket close message and wipes the cipher's key.
//
// Unlike the unlimited codec of local IPC, a TCP connection refuses a frame announced longer
// than 64 MiB (the WebSocket message limit) with "Too big packet", so a hostile server cannot
// make it hold a gigabyte; the reader also never reserves the length a header announces.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/zel_common/src/io_error.h"
#include "libs/zel_common/src/net/frame_cipher.h"
#include "libs/zel_common/src/net/tcp.h"

namespace zel_common {

struct RendezvousEnvelope;

using Frame = std::vector<uint8_t>;
// A frame; nullopt for "no frame" (the stream ended, or a receive's time limit passed).
using NextFrame = tl::expected<std::optional<Frame>, IoError>;
using SendResult = tl::expected<void, IoError>;

inline constexpr size_t kConnBufferCapacity = 8192;
inline constexpr uint64_t kMaxReceivedFrame = 64ull * 1024 * 1024;
inline constexpr std::string_view kFrameWriteZeroText = "failed to write frame to transport";

namespace stream_internal {
struct TcpAccess;
struct WsAccess;
}  // namespace stream_internal

class TcpFramedConn {
 public:
  // Holds no connection, as does an object moved from; only assigning to it is allowed.
  TcpFramedConn();
  TcpFramedConn(TcpFramedConn&&) noexcept;
  TcpFramedConn& operator=(TcpFramedConn&&) noexcept;
  ~TcpFramedConn();

  SocketAddr local_addr() const;
  // Bound on one send; 0 (the default) waits without bound.
  uint64_t send_timeout_ms() const;
  void set_send_timeout_ms(uint64_t ms);
  // Seals every later frame sent and opens every later frame received. See frame_cipher.h:
  // a real key install must use a key per direction.
  void set_cipher(FrameCipher cipher);
  const FrameCipher* cipher() const;
  // Frames announced longer than this are refused with "Too big packet" as soon as their
  // header is read, before any room is taken for them; kMaxReceivedFrame unless set.
  uint64_t max_received_frame() const;
  void set_max_received_frame(uint64_t bytes);
  // Bytes received and not yet cut into frames, and the room held for them.
  size_t buffered_bytes() const;
  size_t read_buffer_capacity() const;

  // Defined in stream.cpp only.
  struct Impl;

 private:
  friend struct stream_internal::TcpAccess;
  explicit TcpFramedConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class WsFramedConn {
 public:
  // Holds no connection, as does an object moved from; only assigning to it is allowed.
  WsFramedConn();
  WsFramedConn(WsFramedConn&&) noexcept;
  WsFramedConn& operator=(WsFramedConn&&) noexcept;
  ~WsFramedConn();

  SocketAddr local_addr() const;
  uint64_t send_timeout_ms() const;
  void set_send_timeout_ms(uint64_t ms);
  void set_cipher(FrameCipher cipher);
  const FrameCipher* cipher() const;

  // Defined in stream.cpp only.
  struct Impl;

 private:
  friend struct stream_internal::WsAccess;
  explicit WsFramedConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The connection a connect path opened: either variant.
class ConnStream {
 public:
  // Holds no connection; only assigning to it is allowed.
  ConnStream() = default;
  explicit ConnStream(TcpFramedConn conn) : conn_(std::move(conn)) {}
  explicit ConnStream(WsFramedConn conn) : conn_(std::move(conn)) {}

  bool is_tcp() const { return std::holds_alternative<TcpFramedConn>(conn_); }
  bool is_websocket() const { return std::holds_alternative<WsFramedConn>(conn_); }
  // REQUIRES: is_tcp().
  TcpFramedConn& tcp() { return std::get<TcpFramedConn>(conn_); }
  // REQUIRES: is_websocket().
  WsFramedConn& websocket() { return std::get<WsFramedConn>(conn_); }
  void set_cipher(FrameCipher cipher);

 private:
  friend SocketAddr conn_local_addr(const ConnStream& conn);
  std::variant<TcpFramedConn, WsFramedConn> conn_;
};

// In every operation below the bytes passed must stay valid until the operation completes.

// Seals the frame when a cipher is set, then sends it as tcp_framed_send_raw does.
boost::asio::awaitable<SendResult> tcp_framed_send_bytes(TcpFramedConn& conn,
                                                         std::span<const uint8_t> frame);
// Writes one frame (header, then the bytes) and returns once all of it was handed to the
// stream, under send_timeout_ms when that is above 0 ("deadline has elapsed"). A frame over
// 2^30 - 1 bytes fails with "Overflow" and writes nothing; a stream that takes 0 bytes gives
// "failed to write frame to transport".
boost::asio::awaitable<SendResult> tcp_framed_send_raw(TcpFramedConn& conn,
                                                       std::span<const uint8_t> frame);
// The next frame, opened when a cipher is set. No frame at the end of the stream; the peer
// closing inside a frame gives "bytes remaining on stream"; after a read or codec error the
// next call gives no frame and the one after reads on. A frame that does not open gives
// "decryption error" and is lost; the connection stays usable.
boost::asio::awaitable<NextFrame> tcp_framed_next(TcpFramedConn& conn);

boost::asio::awaitable<SendResult> ws_framed_send_bytes(WsFramedConn& conn,
                                                        std::span<const uint8_t> frame);
// Sends the bytes as one binary message and flushes it, under send_timeout_ms when above 0.
boost::asio::awaitable<SendResult> ws_framed_send_raw(WsFramedConn& conn,
                                                      std::span<const uint8_t> frame);
// The next data message: a binary payload (opened when a cipher is set), or a text payload
// as it came (never opened). Pings and pongs are skipped. A close message or a closed
// connection gives no frame; any other error is logged (target zel_common::websocket) and
// returned once, and every later call gives no frame. A receive cut short by a time limit
// also ends the connection: the WebSocket client is left unusable by the cancellation.
boost::asio::awaitable<NextFrame> ws_framed_next(WsFramedConn& conn);

// Encodes the envelope (rendezvous_messages.h) and sends it as one frame by the variant's
// send. The envelope must stay valid until the operation completes.
boost::asio::awaitable<SendResult> conn_send_message(ConnStream& conn,
                                                     const RendezvousEnvelope& envelope);
// The variant's receive raced against ms milliseconds: no frame when the time passes first,
// never an error for it. A frame that can be had without waiting is returned even for 0 ms.
boost::asio::awaitable<NextFrame> conn_next_timeout(ConnStream& conn, uint64_t ms);
SocketAddr conn_local_addr(const ConnStream& conn);

}  // namespace zel_common
