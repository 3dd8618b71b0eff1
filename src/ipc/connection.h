// One framed local connection between two processes of the product: a Unix-domain stream,
// the frame codec and a read and a write buffer, carrying one `Data` message per frame in
// both directions. The client side opens it with connect_ipc; the IPC server wraps every
// accepted stream in one.
//
// Every operation is a coroutine on the io_context that owns the socket (in the service,
// the main thread's single-threaded one). A connection belongs to one task at a time: sends
// and reads on one connection never overlap. Nothing here logs; callers decide.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/zel_common/src/io_error.h"
#include "libs/zel_common/src/net/bytes_codec.h"
#include "src/ipc/data.h"
#include "src/platform/platform.h"

namespace libquorvane::ipc {

using zel_common::IoError;
using zel_common::IoErrorKind;

inline constexpr std::string_view kResetByPeerText = "reset by the peer";
inline constexpr std::string_view kWriteZeroText = "failed to write frame to transport";
inline constexpr std::string_view kNulInPathText = "paths must not contain interior null bytes";
inline constexpr std::string_view kPathTooLongText = "path must be shorter than SUN_LEN";
// Followed by the listener's uid.
inline constexpr std::string_view kUntrustedPeerText = "the listening peer runs as untrusted uid";
inline constexpr size_t kMaxSocketPathLength = 103;
inline constexpr size_t kConnectionBufferCapacity = 8192;
// A buffer that grew past this for a large frame goes back to kConnectionBufferCapacity once
// the frame is done.
inline constexpr size_t kConnectionBufferShrinkAbove = 8 * kConnectionBufferCapacity;

class IpcConnection {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  // Takes over a connected stream (accepted, from connect_ipc, or one end of a socket pair)
  // and marks it non-blocking and close-on-exec.
  explicit IpcConnection(Socket socket);
  IpcConnection(IpcConnection&&) noexcept = default;
  IpcConnection& operator=(IpcConnection&&) noexcept = default;

  Socket& socket() { return socket_; }
  // Bytes received and not yet handed out as frames.
  size_t buffered_bytes() const { return read_buf_.size(); }
  // Bytes allocated for the read buffer.
  size_t read_buffer_capacity() const { return read_buf_.capacity(); }
  size_t write_buffer_capacity() const { return write_buf_.capacity(); }
  // A longer announced frame fails the read with "Too big packet" before anything of it is
  // buffered; no limit by default.
  void set_max_frame_length(uint64_t max) { codec_.max_packet_length = max; }

 private:
  friend struct ConnectionAccess;

  Socket socket_;
  zel_common::bytes_codec::BytesCodec codec_;
  zel_common::bytes_codec::ByteBuffer read_buf_{kConnectionBufferCapacity};
  zel_common::bytes_codec::ByteBuffer write_buf_{kConnectionBufferCapacity};
  bool eof_ = false;       // the peer closed its side
  bool readable_ = false;  // the read buffer may hold a frame
  bool errored_ = false;   // an error was reported; the next read reports the end
  bool finished_ = false;  // the end was reported; every later read reports it again
};

// Connects to ipc_path(postfix) within ms milliseconds ("deadline has elapsed" when it takes
// longer; 0 allows only a connect that completes at once). A missing socket or a refusal
// fails at once with the system's error; a listener whose backlog is full is asked again
// until the time limit. A listener that runs as another user than root, ours or the console
// user's fails the connect (kUntrustedPeerText). The postfix is read before this returns.
boost::asio::awaitable<tl::expected<IpcConnection, IoError>> connect_ipc(uint64_t ms,
                                                                         std::string_view postfix);

// Same as connect_ipc with the socket path given.
boost::asio::awaitable<tl::expected<IpcConnection, IoError>> connect_ipc_path(uint64_t ms,
                                                                              std::string path);
// The same with the platform that tells the peer's credentials and whom we trust.
// REQUIRES: platform outlives the operation.
boost::asio::awaitable<tl::expected<IpcConnection, IoError>> connect_ipc_path(
    uint64_t ms, std::string path, const platform::Platform& platform);

// Whom a connection is for on either side: root, this process's effective user and the
// user at the console.
bool uid_admitted(uint32_t uid, const platform::Platform& platform);

// Writes `data` as one frame; returns once the whole frame was handed to the socket. A peer
// that is gone gives the system's error (never a signal). REQUIRES: `data` lives until the
// operation completes.
boost::asio::awaitable<tl::expected<void, IoError>> connection_send(IpcConnection& conn,
                                                                    const Data& data);

// Writes `payload` as one frame, whatever its bytes. For tools and tests.
boost::asio::awaitable<tl::expected<void, IoError>> connection_send_frame(IpcConnection& conn,
                                                                          std::string payload);

// The next message; nullopt when a frame arrived that is not UTF-8 or not a valid `Data` (it
// is dropped and the connection goes on). The end of the stream gives "reset by the peer",
// also on every later call; a read or codec error is reported once, then the end.
boost::asio::awaitable<tl::expected<std::optional<Data>, IoError>> connection_next(
    IpcConnection& conn);

// connection_next under a time limit: "deadline has elapsed" when no result came within ms
// milliseconds. Bytes of a partly received frame stay buffered for the next call.
boost::asio::awaitable<tl::expected<std::optional<Data>, IoError>> connection_next_timeout(
    IpcConnection& conn, uint64_t ms);

// The next frame's payload bytes, undecoded, under the same rules; no time limit when ms is
// nullopt. For tools and tests.
boost::asio::awaitable<tl::expected<std::string, IoError>> connection_next_frame(
    IpcConnection& conn, std::optional<uint64_t> ms = std::nullopt);

// Ignores SIGPIPE for the whole process. Sends already pass the no-signal flag; this covers
// every other write to a closed pipe or socket. Call once at start-up.
void ignore_sigpipe();

}  // namespace libquorvane::ipc
