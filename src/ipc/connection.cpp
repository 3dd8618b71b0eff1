#include "src/ipc/connection.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "libs/zel_common/src/config/config_paths.h"
#include "src/ipc/data_json.h"

namespace libquorvane::ipc {

namespace asio = boost::asio;
namespace codec = zel_common::bytes_codec;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

namespace {

// How long a connect waits before it asks a listener with a full backlog again.
constexpr auto kConnectRetryPause = std::chrono::milliseconds(5);

#ifdef MSG_NOSIGNAL
// MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a process-ending
// SIGPIPE. Where the flag does not exist, set_no_sigpipe can do the same through a socket option.
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
constexpr int kSendFlags = MSG_DONTWAIT;
#endif

IoError reset_by_peer() {
  return IoError::make(IoErrorKind::Other, kResetByPeerText);
}

// No limit gives no deadline, which wait_ready takes as waiting for as long as it needs.
Deadline deadline_after(std::optional<uint64_t> ms) {
  if (!ms) return std::nullopt;
  // Saturate instead of overflowing the clock for huge limits.
  constexpr uint64_t kMaxMs = 100ull * 365 * 24 * 3600 * 1000;
  // The cap of 100 years is about 3.15e18 ns, within the 9.2e18 a signed 64-bit nanosecond count
  // can hold.
  return Clock::now() + std::chrono::milliseconds(std::min(*ms, kMaxMs));
}

// Without the flag a program started by exec would inherit the socket and hold it open, and the
// peer would not see the end of the stream when we close ours.
void set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void set_no_sigpipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

// Closes a raw descriptor unless it was handed over.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Waits until the socket is ready for `what`, or until the deadline passes. Ready wins over
// a deadline that passed at the same moment: nothing was consumed either way.
asio::awaitable<tl::expected<void, IoError>> wait_ready(IpcConnection::Socket& socket,
                                                        asio::socket_base::wait_type what,
                                                        Deadline deadline) {
  boost::system::error_code ec;
  if (!deadline) {
    co_await socket.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return tl::unexpected(IoError::os(ec));
    co_return tl::expected<void, IoError>{};
  }
  // A deadline already reached fails without suspending. next_frame tries recv before it comes
  // here, so a limit of 0 ms still collects what has already arrived.
  if (Clock::now() >= *deadline) co_return tl::unexpected(IoError::deadline_elapsed());

  // The timer cancels the socket wait; the shared flags keep a late timer completion from
  // touching a socket whose wait is already over.
  struct Race {
    bool waiting = true;
    bool expired = false;
  };
  // Owned by the timer handler as well: a completion already queued when the timer is cancelled
  // still runs, possibly after this coroutine's frame is gone.
  auto race = std::make_shared<Race>();
  asio::steady_timer timer(socket.get_executor(), *deadline);
  timer.async_wait([race, &socket](const boost::system::error_code& timer_ec) {
    if (timer_ec || !race->waiting) return;
    race->expired = true;
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  co_await socket.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
  race->waiting = false;
  timer.cancel();
  // Success is tested before `expired`, which is what lets readiness win a tie.
  if (!ec) co_return tl::expected<void, IoError>{};
  // A time-out and a cancellation from outside both end the wait with the same error code; only
  // the flag tells them apart.
  if (race->expired) co_return tl::unexpected(IoError::deadline_elapsed());
  co_return tl::unexpected(IoError::os(ec));
}

// Keeps one large frame from pinning its memory for the rest of the connection's life.
void shrink_after_frame(codec::ByteBuffer& buf) {
  if (buf.capacity() > kConnectionBufferShrinkAbove) buf.shrink_to(kConnectionBufferCapacity);
}

}  // namespace

// The operations reach the connection's members through this.
struct ConnectionAccess {
  // Sends until the write buffer is empty. Each accepted part is consumed at once, so an abandoned
  // flush leaves exactly the unsent bytes and the next one resumes in mid-frame without upsetting
  // the framing.
  static asio::awaitable<tl::expected<void, IoError>> flush(IpcConnection& c) {
    const int fd = c.socket_.native_handle();
    while (!c.write_buf_.empty()) {
      const std::string_view pending = c.write_buf_.view();
      const ssize_t n = ::send(fd, pending.data(), pending.size(), kSendFlags);
      if (n > 0) {
        c.write_buf_.consume(static_cast<size_t>(n));
        continue;
      }
      if (n == 0) co_return tl::unexpected(IoError::make(IoErrorKind::WriteZero, kWriteZeroText));
      // Saved at once, since later calls may overwrite errno.
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return tl::unexpected(IoError::from_errno(err));
      // Sends carry no deadline: this waits until the peer makes room or the socket fails.
      auto ready = co_await wait_ready(c.socket_, asio::socket_base::wait_write, std::nullopt);
      if (!ready) co_return ready;
    }
    shrink_after_frame(c.write_buf_);
    co_return tl::expected<void, IoError>{};
  }

  static asio::awaitable<tl::expected<void, IoError>> send_payload(IpcConnection& c,
                                                                   std::string_view payload) {
    // A smaller remainder is left in place; the new frame is appended behind it and one flush
    // sends both in order.
    if (c.write_buf_.size() >= kConnectionBufferCapacity) {
      // Left by a send that was abandoned half-way.
      auto flushed = co_await flush(c);
      if (!flushed) co_return flushed;
    }
    auto framed = codec::bytes_codec_encode(c.codec_, payload, c.write_buf_);
    if (!framed) co_return framed;
    co_return co_await flush(c);
  }

  // The next frame as a view of the read buffer, valid until the next read.
  static asio::awaitable<tl::expected<std::string_view, IoError>> next_frame(IpcConnection& c,
                                                                             Deadline deadline) {
    using Result = tl::expected<std::string_view, IoError>;
    // The frame handed out last is done with once the next one is asked for.
    shrink_after_frame(c.read_buf_);
    // Each round decodes while `readable_` is set and calls recv only after the codec found no
    // whole frame. When two frames arrive in one recv, the first call returns one and leaves
    // `readable_` set, so the second call gets the other without reading the socket.
    for (;;) {
      if (c.finished_) co_return tl::unexpected(reset_by_peer());
      // A failure is reported once with its own error. The next call moves from `errored_` to
      // `finished_`, and from then on the answer is the reset error, with no further access to the
      // socket.
      if (c.errored_) {
        c.errored_ = false;
        c.finished_ = true;
        co_return tl::unexpected(reset_by_peer());
      }
      if (c.readable_) {
        // Frames still buffered when the stream ends are handed out one per call; the reset error
        // follows once the decoder has none left.
        codec::DecodeResult decoded = c.eof_ ? codec::bytes_codec_decode_eof(c.codec_, c.read_buf_)
                                             : codec::bytes_codec_decode(c.codec_, c.read_buf_);
        if (!decoded) {
          c.errored_ = true;
          co_return tl::unexpected(std::move(decoded.error()));
        }
        if (*decoded) co_return Result(**decoded);
        if (c.eof_) {
          c.finished_ = true;
          co_return tl::unexpected(reset_by_peer());
        }
        c.readable_ = false;
      }

      // The room must not be empty: recv into zero bytes returns 0, which would be taken for the
      // end of the stream below.
      std::span<char> room = c.read_buf_.prepare(1);
      const ssize_t n = ::recv(c.socket_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
      if (n >= 0) {
        c.read_buf_.commit(static_cast<size_t>(n));
        c.eof_ = n == 0;
        c.readable_ = true;
        continue;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        c.errored_ = true;
        co_return tl::unexpected(IoError::from_errno(err));
      }
      // The deadline is a fixed point in time shared by all waits of this call, so a peer that
      // sends byte by byte cannot extend it. After the wait the loop calls recv again, as
      // readiness alone delivers no data.
      auto ready = co_await wait_ready(c.socket_, asio::socket_base::wait_read, deadline);
      if (!ready) {
        // A time-out or a cancellation leaves the reader as it was, partial frame included.
        if (ready.error().kind == IoErrorKind::TimedOut ||
            ready.error().code == std::errc::operation_canceled) {
          co_return tl::unexpected(std::move(ready.error()));
        }
        c.errored_ = true;
        co_return tl::unexpected(std::move(ready.error()));
      }
    }
  }

  static asio::awaitable<tl::expected<std::optional<Data>, IoError>> next_message(
      IpcConnection& c, Deadline deadline) {
    auto frame = co_await next_frame(c, deadline);
    if (!frame) co_return tl::unexpected(std::move(frame.error()));
    auto data = data_from_json(*frame);
    // A frame that does not parse is an empty value, not an error: it has been taken off the
    // stream, and the caller may go on to the next one.
    if (!data) co_return std::optional<Data>();
    co_return std::optional<Data>(std::move(*data));
  }
};

IpcConnection::IpcConnection(Socket socket) : socket_(std::move(socket)) {
  // A socket that is not open has no descriptor to configure and is stored as it is.
  if (socket_.is_open()) {
    set_close_on_exec(socket_.native_handle());
    set_no_sigpipe(socket_.native_handle());
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }
}

asio::awaitable<tl::expected<IpcConnection, IoError>> connect_ipc(uint64_t ms,
                                                                  std::string_view postfix) {
  return connect_ipc_path(ms, zel_common::config::ipc_path(postfix));
}

asio::awaitable<tl::expected<IpcConnection, IoError>> connect_ipc_path(uint64_t ms,
                                                                       std::string path) {
  return connect_ipc_path(ms, std::move(path), platform::default_platform());
}

asio::awaitable<tl::expected<IpcConnection, IoError>> connect_ipc_path(
    uint64_t ms, std::string path, const platform::Platform& platform) {
  // Taken once at the start, so retries against a busy listener and the wait for completion share
  // one limit. `platform` is used after those waits and must outlive the awaitable.
  const Deadline deadline = deadline_after(ms);
  // The kernel reads the path as a C string, so an embedded NUL would cut it short and name a
  // different socket.
  if (path.find('\0') != std::string::npos) {
    co_return tl::unexpected(IoError::make(IoErrorKind::InvalidInput, kNulInPathText));
  }
  // The memcpy below has no check of its own and depends on this bound.
  if (path.size() > kMaxSocketPathLength) {
    co_return tl::unexpected(IoError::make(IoErrorKind::InvalidInput, kPathTooLongText));
  }
  if (path.empty()) {
    // An empty name would reach the abstract namespace on Linux, never our socket.
    co_return tl::unexpected(IoError::from_errno(ENOENT));
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Counts the terminating NUL, which `addr{}` has already zeroed: with the path at offset 2,
  // "/tmp/a" gives 2 + 6 + 1 = 9.
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

  FdGuard fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) co_return tl::unexpected(IoError::from_errno(errno));
  set_no_sigpipe(fd.fd);
  auto executor = co_await asio::this_coro::executor;
  bool in_progress = false;
  for (;;) {
    const bool failed = ::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0;
    const int err = failed ? errno : 0;
    // An interrupted connect carries on in the kernel, so EINTR is waited out like EINPROGRESS
    // rather than retried.
    in_progress = failed && (err == EINPROGRESS || err == EINTR);
    if (!failed || in_progress) break;
    // A full backlog: the listener lives but is busy. Taking it for gone would let a second
    // service replace a live one's socket.
    if (err != EAGAIN) co_return tl::unexpected(IoError::from_errno(err));
    if (!deadline || Clock::now() >= *deadline) {
      co_return tl::unexpected(IoError::deadline_elapsed());
    }
    // The pause is cut at the deadline, so the last retry does not overshoot it.
    asio::steady_timer pause(executor, std::min(*deadline, Clock::now() + kConnectRetryPause));
    boost::system::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  IpcConnection::Socket socket(executor);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd.fd, ec);
  if (ec) co_return tl::unexpected(IoError::os(ec));
  // Ownership passes only after assign succeeded. Releasing earlier would leak the descriptor on
  // failure; not releasing would close it twice.
  fd.release();

  if (in_progress) {
    auto ready = co_await wait_ready(socket, asio::socket_base::wait_write, deadline);
    if (!ready) co_return tl::unexpected(std::move(ready.error()));
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // Writable means only that the connect has ended. SO_ERROR tells how, with 0 for success.
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
      co_return tl::unexpected(IoError::from_errno(errno));
    }
    if (so_error != 0) co_return tl::unexpected(IoError::from_errno(so_error));
  }
  // Anyone may bind the path first in the shared directory; what we send next (a password,
  // say) must reach only a peer we would serve ourselves.
  const auto peer = platform.peer_credentials(socket.native_handle());
  if (!peer) co_return tl::unexpected(IoError::os(peer.error()));
  if (!uid_admitted(peer->uid, platform)) {
    co_return tl::unexpected(IoError::make(
        IoErrorKind::Other, fmt::format("{} {}", kUntrustedPeerText, peer->uid)));
  }
  co_return IpcConnection(std::move(socket));
}

// Admits root, our own effective user and the user at the console. With no console user known,
// only the first two remain.
bool uid_admitted(uint32_t uid, const platform::Platform& platform) {
  if (uid == 0 || uid == platform.effective_uid()) return true;
  const auto console = platform.console_uid();
  return console && *console == uid;
}

asio::awaitable<tl::expected<void, IoError>> connection_send(IpcConnection& conn,
                                                             const Data& data) {
  // Kept in the coroutine's frame, because send_payload works on a view of it across suspensions.
  // `data` is read when the awaitable is started, not when it is created, so it must live until
  // then.
  const std::string payload = serialize_data_json(data);
  co_return co_await ConnectionAccess::send_payload(conn, payload);
}

asio::awaitable<tl::expected<void, IoError>> connection_send_frame(IpcConnection& conn,
                                                                   std::string payload) {
  // `payload` is taken by value for the same reason: the frame owns the bytes while the send is
  // suspended.
  co_return co_await ConnectionAccess::send_payload(conn, payload);
}

asio::awaitable<tl::expected<std::optional<Data>, IoError>> connection_next(IpcConnection& conn) {
  return ConnectionAccess::next_message(conn, std::nullopt);
}

asio::awaitable<tl::expected<std::optional<Data>, IoError>> connection_next_timeout(
    IpcConnection& conn, uint64_t ms) {
  return ConnectionAccess::next_message(conn, deadline_after(ms));
}

asio::awaitable<tl::expected<std::string, IoError>> connection_next_frame(
    IpcConnection& conn, std::optional<uint64_t> ms) {
  auto frame = co_await ConnectionAccess::next_frame(conn, deadline_after(ms));
  if (!frame) co_return tl::unexpected(std::move(frame.error()));
  // Copied, since the view points into the read buffer and the next read invalidates it.
  co_return std::string(*frame);
}

// Acts on the whole process, not on one socket: afterwards a write to a closed pipe or socket
// fails with EPIPE wherever it is made.
void ignore_sigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace libquorvane::ipc
