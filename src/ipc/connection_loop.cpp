#include "src/ipc/connection_loop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <cassert>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <source_location>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libs/zel_common/src/config/config.h"
#include "libs/zel_common/src/io_error.h"
#include "libs/zel_common/src/logger.h"
#include "libs/zel_common/src/net/bytes_codec.h"
#include "src/ipc/connection.h"
#include "src/ipc/data_json.h"
#include "src/ipc/handler.h"

namespace libquorvane::ipc {

namespace asio = boost::asio;
namespace codec = zel_common::bytes_codec;

namespace {

constexpr std::string_view kTarget = "libquorvane::ipc";
// Events taken from the set per turn; more wait for the next turn.
constexpr int kMaxEvents = 256;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
constexpr int kSendFlags = MSG_DONTWAIT;
#endif

struct SendResult {
  ssize_t n;
  int err;
  unsigned line;  // where the send was made, for the failure log
  unsigned column;
};

#if defined(__clang__)
#define CALLER_LINE __builtin_LINE()
#define CALLER_COLUMN __builtin_COLUMN()
#else
#define CALLER_LINE std::source_location::current().line()
#define CALLER_COLUMN std::source_location::current().column()
#endif

// The defaults give the caller's line and column.
SendResult send_now(int fd, std::string_view bytes, unsigned line = CALLER_LINE,
                    unsigned column = CALLER_COLUMN) {
  const ssize_t n = ::send(fd, bytes.data(), bytes.size(), kSendFlags);
  return SendResult{n, n < 0 ? errno : 0, line, column};
}

void shrink_after_frame(codec::ByteBuffer& buf) {
  if (buf.capacity() > kConnectionBufferShrinkAbove) buf.shrink_to(kConnectionBufferCapacity);
}

bool is_frame_too_long(const IoError& error) {
  return error.kind == IoErrorKind::InvalidData && error.text == codec::kTooBigPacketText;
}

}  // namespace

struct ConnectionLoop::Impl : std::enable_shared_from_this<ConnectionLoop::Impl> {
  struct Conn {
    int fd = -1;
    codec::BytesCodec codec;
    codec::ByteBuffer in{kConnectionBufferCapacity};
    codec::ByteBuffer out{kConnectionBufferCapacity};
    // Follow-up work of replies not yet handed to the socket, in reply order.
    std::vector<std::function<void()>> after;
    // The outcome of a message whose store has not completed yet, and the stores it waits for.
    std::optional<HandlerOutcome> held;
    zel_common::config::ConfigStore::StoreTicket held_for;
    uint64_t id = 0;         // tells a later connection on the same descriptor apart
    uint32_t watched = 0;    // the events the set watches it for; 0: not in the set
    bool writing = false;    // output pending: watched for writability only, not read
    bool eof = false;        // the peer closed its side
    bool queued = false;     // in the list of connections resumed next turn
    bool closed = false;
    uint64_t served_turn = 0;
  };

  Impl(asio::io_context& io, Options options)
      : io(io), opt(std::move(options)), epfd(::epoll_create1(EPOLL_CLOEXEC)), watcher(io) {
    boost::system::error_code ec;
    if (epfd >= 0) watcher.assign(epfd, ec);
    if (ec) {
      ::close(epfd);
      epfd = -1;
    }
  }

  ~Impl() {
    {
      std::lock_guard lock(mailbox->mutex);
      mailbox->io = nullptr;
    }
    for (auto& [fd, c] : conns) {
      if (!c->closed) ::close(c->fd);
    }
    // The watcher closes the set.
  }

  bool add(int fd) {
    if (epfd < 0 || ended) {
      ::close(fd);
      return false;
    }
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    conn->id = ++last_id;
    conn->codec.max_packet_length = opt.max_frame_length;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = conn.get();
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      return false;
    }
    conn->watched = EPOLLIN;
    conns.emplace(fd, std::move(conn));
    arm();
    return true;
  }

  // Waits on the set through the runtime, or takes the next turn at once when frames are
  // left over.
  void arm() {
    if (armed) return;
    armed = true;
    std::weak_ptr<Impl> self = weak_from_this();
    if (!left_over.empty() || events_full) {
      asio::post(io, [self] {
        if (auto s = self.lock()) s->turn();
      });
      return;
    }
    watcher.async_wait(asio::posix::stream_descriptor::wait_read,
                       [self](const boost::system::error_code& ec) {
                         if (ec) return;
                         if (auto s = self.lock()) s->turn();
                       });
  }

  void turn() {
    armed = false;
    if (ended) return;
    ++turn_count;
    serving.swap(left_over);
    for (Conn* c : serving) {
      c->queued = false;
      if (!c->closed && !ended) guarded(*c, [&] { serve(*c, false); });
    }
    serving.clear();
    if (ended) return;

    batching = true;
    const int n = ::epoll_wait(epfd, events, kMaxEvents, 0);
    events_full = n == kMaxEvents;
    for (int i = 0; i < n && !ended; ++i) {
      Conn& c = *static_cast<Conn*>(events[i].data.ptr);
      if (c.closed) continue;
      guarded(c, [&] {
        if (c.writing) {
          on_writable(c);
        } else {
          serve(c, true);
        }
      });
    }
    batching = false;
    if (ended) return;
    // The replies of the turn leave after every ready connection has been read.
    for (Conn* c : to_flush) {
      if (!c->closed) guarded(*c, [&] { flush(*c); });
    }
    to_flush.clear();
    closed.clear();
    if (!conns.empty()) arm();
  }

  // Whatever goes wrong inside one connection's work ends that connection only.
  template <typename F>
  void guarded(Conn& c, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      LOG_ERROR(kTarget, "ipc connection ended by an error: {}", e.what());
      end_after_failure(c);
    } catch (...) {
      LOG_ERROR(kTarget, "ipc connection ended by an unknown error");
      end_after_failure(c);
    }
  }

  // Replies to the messages before the failing one still go out, as far as the socket takes.
  void end_after_failure(Conn& c) {
    if (c.closed) return;
    try {
      flush(c);
    } catch (...) {
    }
    close(c);
  }

  void serve(Conn& c, bool readable) {
    if (c.writing || c.held || c.served_turn == turn_count) return;
    c.served_turn = turn_count;
    if (readable && !c.eof) {
      std::span<char> room = c.in.prepare(1);
      const ssize_t n = ::recv(c.fd, room.data(), room.size(), MSG_DONTWAIT);
      if (n > 0) {
        c.in.commit(static_cast<size_t>(n));
      } else if (n == 0) {
        c.eof = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        const IoError error = IoError::from_errno(errno);
        flush(c);
        if (!c.closed) close_logged(c, error);
        return;
      }
    }
    handle_frames(c);
  }

  // Handles up to a turn's share of the buffered frames, then sends their replies.
  void handle_frames(Conn& c) {
    for (size_t handled = 0;; ++handled) {
      if (handled == kFramesPerTurn) {
        resume_next_turn(c);
        break;
      }
      codec::DecodeResult decoded =
          c.eof ? codec::bytes_codec_decode_eof(c.codec, c.in) : codec::bytes_codec_decode(c.codec, c.in);
      if (!decoded) {
        const IoError error = std::move(decoded.error());
        flush(c);
        if (!c.closed) close_logged(c, error);
        return;
      }
      if (!*decoded) {
        if (c.eof) {
          flush(c);
          // With replies still pending the end is noticed again once they are out.
          if (!c.closed && !c.writing) close_logged(c, IoError::make(IoErrorKind::Other, kResetByPeerText));
          return;
        }
        break;
      }
      auto message = data_from_json(**decoded);
      if (!message) continue;  // not a message: dropped
      std::optional<zel_common::config::ConfigStore::WaitsDeferred> deferred;
      if (opt.store != nullptr) deferred.emplace(*opt.store);
      HandlerOutcome outcome = opt.handler(*message);
      using Ticket = zel_common::config::ConfigStore::StoreTicket;
      const Ticket ticket = deferred ? deferred->ticket() : Ticket{};
      deferred.reset();
      // The message ended the process, and nothing after it counts.
      if (ended) return;
      if (!ticket.empty() && opt.store->when_stored(ticket, store_wake(c))) {
        // The replies before it go out now; this one once its change is on disk.
        c.held = std::move(outcome);
        c.held_for = ticket;
        flush(c);
        if (!c.closed) watch(c);
        return;
      }
      if (!deliver(c, outcome)) return;
    }
    if (c.in.empty()) shrink_after_frame(c.in);
    // A connection is served at most once per turn, so it is listed at most once.
    if (!batching) {
      flush(c);
    } else if (!c.out.empty()) {
      to_flush.push_back(&c);
    }
  }

  // Appends the framed reply to the connection's output; false (logged) when it cannot be
  // framed.
  bool frame_reply(Conn& c, const Data& reply) {
    scratch.clear();
    append_data_json(scratch, reply);
    if (auto framed = codec::bytes_codec_encode(c.codec, scratch, c.out); !framed) {
      LOG_TOLERATED(kTarget, framed.error().debug_string());
      return false;
    }
    return true;
  }

  // Frames the reply and queues the follow-up work. False when the connection ended or must
  // wait for its output before the next message.
  bool deliver(Conn& c, HandlerOutcome& outcome) {
    if (outcome.reply && !frame_reply(c, *outcome.reply)) {
      if (outcome.after_reply) outcome.after_reply();
      close(c);
      return false;
    }
    if (outcome.after_reply) {
      // Its work waits for its reply to reach the socket, and the next message waits for
      // its work.
      c.after.push_back(std::move(outcome.after_reply));
      flush(c);
      if (c.closed || c.writing) return false;  // resumed once the output is out
    }
    return true;
  }

  // Called on the writer thread once the held message's store has completed: hands the rest
  // to this loop's thread, unless the loop is gone by then.
  std::function<void()> store_wake(const Conn& c) {
    return [mailbox = mailbox, self = weak_from_this(), fd = c.fd, id = c.id] {
      std::lock_guard lock(mailbox->mutex);
      if (mailbox->io == nullptr) return;
      asio::post(*mailbox->io, [self, fd, id] {
        if (auto s = self.lock()) s->store_done(fd, id);
      });
    };
  }

  void store_done(int fd, uint64_t id) {
    if (ended) return;
    auto it = conns.find(fd);
    if (it == conns.end() || it->second->id != id || !it->second->held) return;
    Conn& c = *it->second;
    guarded(c, [&] {
      HandlerOutcome outcome = std::move(*c.held);
      c.held.reset();
      if (!deliver(c, outcome)) {
        if (!c.closed) watch(c);
        return;
      }
      watch(c);
      handle_frames(c);
    });
  }

  // One send of everything pending. Would it block, the connection waits for writability.
  void flush(Conn& c) {
    while (!c.out.empty()) {
      const SendResult sent = send_now(c.fd, c.out.view());
      if (sent.n > 0) {
        c.out.consume(static_cast<size_t>(sent.n));
        continue;
      }
      if (sent.n < 0 && sent.err == EINTR) continue;
      if (sent.n < 0 && (sent.err == EAGAIN || sent.err == EWOULDBLOCK)) {
        c.writing = true;
        watch(c);
        return;
      }
      const IoError error = sent.n == 0 ? IoError::make(IoErrorKind::WriteZero, kWriteZeroText)
                                        : IoError::from_errno(sent.err);
      LOG_TOLERATED_AT(kTarget, error.debug_string(), sent.line, sent.column);
      // The peer is gone; nothing more of it is read or answered.
      close(c);
      return;
    }
    if (c.writing) {
      c.writing = false;
      watch(c);
    }
    shrink_after_frame(c.out);
    run_after(c);
  }

  void send_made_replies(std::chrono::milliseconds limit) {
    ended = true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto& [fd, c] : conns) {
      // A reply whose store has not completed is no acknowledgement yet: it stays unsent.
      if (!c->held || !opt.store->stored(c->held_for)) continue;
      std::optional<Data> reply = std::move(c->held->reply);
      c->held.reset();
      if (reply) (void)frame_reply(*c, *reply);
    }
    // Every connection's output goes out side by side, so a peer that does not read holds
    // up only itself, and only until the deadline.
    std::vector<pollfd> waiting;
    for (;;) {
      waiting.clear();
      for (auto& [fd, c] : conns) {
        if (c->out.empty()) continue;
        if (send_some(*c)) waiting.push_back(pollfd{c->fd, POLLOUT, 0});
      }
      if (waiting.empty()) return;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        LOG_DEBUG(kTarget, "ipc '{}': {} connections did not take their replies before the exit",
                  opt.postfix, waiting.size());
        return;
      }
      const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return;
    }
  }

  // Sends what the socket takes now; true when output is left and the socket would block.
  // Output a gone peer cannot take is dropped.
  bool send_some(Conn& c) {
    while (!c.out.empty()) {
      const SendResult sent = send_now(c.fd, c.out.view());
      if (sent.n > 0) {
        c.out.consume(static_cast<size_t>(sent.n));
        continue;
      }
      if (sent.n < 0 && sent.err == EINTR) continue;
      if (sent.n < 0 && (sent.err == EAGAIN || sent.err == EWOULDBLOCK)) return true;
      c.out.clear();
      return false;
    }
    return false;
  }

  void on_writable(Conn& c) {
    flush(c);
    if (c.closed || c.writing || c.held) return;
    // Frames buffered meanwhile, or the end of the stream, are taken up in the next turn.
    resume_next_turn(c);
  }

  void resume_next_turn(Conn& c) {
    if (c.queued) return;
    c.queued = true;
    left_over.push_back(&c);
  }

  void run_after(Conn& c) {
    if (c.after.empty()) return;
    running_after.swap(c.after);
    for (auto& work : running_after) work();
    running_after.clear();
  }

  // Pending output is watched for writability; a connection waiting for a store is out of
  // the set (a hang-up would otherwise be reported on every turn); any other for input.
  void watch(Conn& c) {
    const uint32_t wanted = c.writing ? uint32_t{EPOLLOUT} : c.held ? 0u : uint32_t{EPOLLIN};
    if (wanted == c.watched) return;
    epoll_event ev{};
    ev.events = wanted;
    ev.data.ptr = &c;
    const int op = c.watched == 0 ? EPOLL_CTL_ADD : wanted == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    (void)::epoll_ctl(epfd, op, c.fd, &ev);
    c.watched = wanted;
  }

  void close_logged(Conn& c, const IoError& error) {
    if (is_frame_too_long(error)) {
      LOG_WARN(kTarget, "ipc '{}' connection closed: a frame over {} bytes was announced",
               opt.postfix, opt.max_frame_length);
    } else {
      LOG_TRACE(kTarget, "ipc '{}' connection closed: {}", opt.postfix, error.message());
    }
    close(c);
  }

  // Follow-up work still waiting runs now: it runs also when its reply could not be sent.
  void close(Conn& c) {
    if (c.closed) return;
    c.closed = true;
    if (c.queued) std::erase(left_over, &c);
    (void)::epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    auto it = conns.find(c.fd);
    assert(it != conns.end());
    closed.push_back(std::move(it->second));  // freed at the end of the turn
    conns.erase(it);
    std::vector<std::function<void()>> work;
    work.swap(c.after);
    if (c.held && c.held->after_reply) work.push_back(std::move(c.held->after_reply));
    c.held.reset();
    for (auto& w : work) w();
  }

  // How the writer thread reaches this loop; emptied when the loop goes.
  struct Mailbox {
    explicit Mailbox(asio::io_context* io) : io(io) {}
    std::mutex mutex;
    asio::io_context* io;
  };

  asio::io_context& io;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>(&io);
  Options opt;
  int epfd;
  asio::posix::stream_descriptor watcher;
  std::unordered_map<int, std::unique_ptr<Conn>> conns;
  std::vector<std::unique_ptr<Conn>> closed;
  std::vector<Conn*> left_over;
  std::vector<Conn*> serving;
  std::vector<Conn*> to_flush;  // connections whose replies leave at the end of the turn
  bool batching = false;        // inside a turn's pass over the ready connections
  std::vector<std::function<void()>> running_after;
  std::string scratch;  // the JSON text of the reply being framed
  epoll_event events[kMaxEvents];
  bool armed = false;
  bool events_full = false;
  bool ended = false;  // send_made_replies has run: the process is ending
  uint64_t turn_count = 0;
  uint64_t last_id = 0;
};

ConnectionLoop::ConnectionLoop(asio::io_context& io, Options options)
    : impl_(std::make_shared<Impl>(io, std::move(options))) {}

ConnectionLoop::~ConnectionLoop() = default;

bool ConnectionLoop::add(int fd) {
  return impl_->add(fd);
}

void ConnectionLoop::send_made_replies(std::chrono::milliseconds limit) {
  impl_->send_made_replies(limit);
}

size_t ConnectionLoop::size() const {
  return impl_->conns.size();
}

size_t ConnectionLoop::buffer_capacity() const {
  size_t total = 0;
  for (const auto& [fd, c] : impl_->conns) total += c->in.capacity() + c->out.capacity();
  return total;
}

}  // namespace libquorvane::ipc
