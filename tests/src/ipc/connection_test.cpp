#include "src/ipc/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "libs/zel_common/src/config/config_paths.h"
#include "tests/src/platform/fake_platform.h"
#include "tests/test_support.h"

namespace libquorvane::ipc {
namespace {

namespace asio = boost::asio;
using Socket = IpcConnection::Socket;
using quorvane::testing::TempDir;

// Takes ints so that values above 0x7F can be listed without a narrowing error where char is
// signed.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Blocking write from the test's side of a stream.
void peer_write(Socket& peer, std::string_view data) {
  // send may take just a part, so the rest goes round again. No reader runs meanwhile on this
  // thread, so the data has to fit the socket's buffer or the call blocks for good.
  while (!data.empty()) {
    const ssize_t n = ::send(peer.native_handle(), data.data(), data.size(), MSG_NOSIGNAL);
    // ASSERT needs a void function and leaves this helper alone; the calling test goes on.
    ASSERT_GT(n, 0) << std::strerror(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Blocking read of exactly n bytes from the test's side of a stream.
std::string peer_read(Socket& peer, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(peer.native_handle(), out.data() + got, n - got, 0);
    // Zero is the end of the stream and a negative value an error. Either way the result is cut to
    // what came, so the caller's comparison fails on the missing bytes.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

bool close_on_exec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// The texts of a frame read: the payload, or "error: " and the error text.
std::string describe(const tl::expected<std::string, IoError>& r) {
  return r ? *r : "error: " + r.error().text;
}

class IpcConnectionTest : public ::testing::Test {
 protected:
  // make_pair uses io_ and peer_, so both must stay declared above client_: members are built in
  // the order of their declaration.
  IpcConnectionTest() : client_(make_pair()) {}

  // Runs one operation to its end on the test's io_context.
  template <typename T>
  T run(asio::awaitable<T> op) {
    // Filled by the coroutine through a reference, which is valid because this function does not
    // return before io_.run() does. The optional spares T a default constructor.
    std::optional<T> out;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
        [](std::exception_ptr e) {
          // The exception leaves through io_.run() below, so the dereference of an empty result is
          // not reached.
          if (e) std::rethrow_exception(e);
        });
    // An io_context that ran out of work stays stopped, and without restart a second call of run
    // would return at once with nothing done.
    io_.restart();
    // Returns when no work is left at all, so a timer pending on io_ is finished here as well as
    // the operation.
    io_.run();
    return std::move(*out);
  }

  tl::expected<std::string, IoError> next_frame(std::optional<uint64_t> ms = std::nullopt) {
    return run(connection_next_frame(client_, ms));
  }

  asio::io_context io_;
  Socket peer_{io_};
  IpcConnection client_;

 private:
  IpcConnection make_pair() {
    Socket ours(io_);
    // Joins the two sockets directly, with no path or listener. ours then moves into the
    // connection, and peer_ stays a raw socket for the test.
    asio::local::connect_pair(ours, peer_);
    return IpcConnection(std::move(ours));
  }
};

TEST_F(IpcConnectionTest, ReadsFramesUntilTheEndOfTheStream) {
  struct Case {
    const char* name;
    std::string sent;
    bool close;
    std::vector<std::string> reads;
  };
  const std::string reset = "error: reset by the peer";
  const std::string remaining = "error: bytes remaining on stream";
  // The low two bits of a header's first byte give its length less one, and the little-endian
  // value shifted right by two is the payload length. 0x08 is 2 and 0x0C is 3; 0x09 0x00 is 9, a
  // two-byte header for 2 bytes; 0x78 announces 30, of which one case sends 10. A close with bytes
  // still buffered gives the "remaining" error once and the reset error after it. A lone 0x78
  // gives reset, since the header has already been taken out of the buffer.
  const Case kCases[] = {
      {"two frames in one write",
       bytes({0x08}) + "ab" + bytes({0x0C}) + "xyz",
       false,
       {"ab", "xyz"}},
      {"empty frame", bytes({0x00}), false, {""}},
      {"longer header than needed", bytes({0x01, 0x00, 0x09, 0x00}) + "ab", false, {"", "ab"}},
      {"closed between frames", "", true, {reset, reset}},
      {"closed after a complete frame", bytes({0x08}) + "ab", true, {"ab", reset, reset}},
      {"closed inside a payload", bytes({0x78}) + "0123456789", true, {remaining, reset, reset}},
      {"closed inside a header", bytes({0x91}), true, {remaining, reset}},
      {"closed right after a header", bytes({0x78}), true, {reset}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Socket ours(io_);
    Socket peer(io_);
    asio::local::connect_pair(ours, peer);
    IpcConnection conn(std::move(ours));
    peer_write(peer, c.sent);
    // Bytes sent before the close stay readable, so the connection meets them first and the end of
    // the stream after them.
    if (c.close) peer.close();
    for (const auto& expected : c.reads) {
      EXPECT_EQ(describe(run(connection_next_frame(conn))), expected);
    }
  }
}

TEST_F(IpcConnectionTest, TimeOutKeepsAPartlyReadFrame) {
  const std::string payload(100, 'p');
  // With a limit of zero and nothing to read, the call has to give up instead of waiting for the
  // peer.
  auto r = next_frame(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(r.error().text, "deadline has elapsed");

  peer_write(peer_, bytes({0x91}));  // first byte of a two-byte header
  EXPECT_EQ(describe(next_frame(20)), "error: deadline has elapsed");
  // 0x91 ends in the bits 01, which ask for a second header byte, so the length is still unknown
  // and the byte stays buffered.
  EXPECT_EQ(client_.buffered_bytes(), 1u);

  // Completes the header: 0x0191 is 401, and 401 shifted right by two is 100, the payload's
  // length. The decoded length has to outlive the timeout, because these bytes are gone from the
  // buffer.
  peer_write(peer_, bytes({0x01}) + payload.substr(0, 40));
  EXPECT_EQ(describe(next_frame(20)), "error: deadline has elapsed");
  EXPECT_EQ(client_.buffered_bytes(), 40u);  // the header was taken

  // The missing 60 bytes arrive together with a whole second frame, so the read must stop at the
  // end of the first and keep the rest.
  peer_write(peer_, payload.substr(40) + bytes({0x08}) + "ab");
  EXPECT_EQ(describe(next_frame(20)), payload);
  EXPECT_EQ(describe(next_frame(0)), "ab") << "a buffered frame needs no waiting";
}

TEST_F(IpcConnectionTest, LargeAnnouncedLengthKeepsTheReadBufferSmall) {
  // Announces 0xFFFFFFFF shifted right by two, or 1073741823 bytes, and sends three. Space must
  // follow the bytes that arrive, not the announced length, or a peer could claim a gigabyte with
  // four bytes.
  peer_write(peer_, bytes({0xFF, 0xFF, 0xFF, 0xFF}) + "abc");
  EXPECT_EQ(describe(next_frame(20)), "error: deadline has elapsed");
  EXPECT_EQ(client_.buffered_bytes(), 3u);
  EXPECT_EQ(client_.read_buffer_capacity(), kConnectionBufferCapacity);
}

TEST_F(IpcConnectionTest, FrameOverTheLimitFailsBeforeItIsBuffered) {
  struct Case {
    const char* name;
    size_t length;
    std::string first_read;
  };
  const Case kCases[] = {
      {"at the limit", 16, std::string(16, 'x')},
      {"one byte over", 17, "error: Too big packet"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Socket ours(io_);
    Socket peer(io_);
    asio::local::connect_pair(ours, peer);
    IpcConnection conn(std::move(ours));
    // The limit is inclusive: 16 passes and 17 fails.
    conn.set_max_frame_length(16);
    // A one-byte header holds lengths up to 63, so 16 becomes 64 and 17 becomes 68. The low two
    // bits stay zero.
    peer_write(peer, bytes({static_cast<int>(c.length * 4)}) + std::string(c.length, 'x'));
    EXPECT_EQ(describe(run(connection_next_frame(conn, 1000))), c.first_read);
    EXPECT_EQ(conn.read_buffer_capacity(), kConnectionBufferCapacity);
  }
}

TEST_F(IpcConnectionTest, BuffersShrinkBackAfterALargeFrame) {
  Socket ours(io_);
  Socket theirs(io_);
  asio::local::connect_pair(ours, theirs);
  IpcConnection a(std::move(ours));
  IpcConnection b(std::move(theirs));
  const std::string big(1 << 20, 'b');

  // Both results start as errors, so a coroutine that never finishes fails the checks below
  // instead of passing unseen.
  tl::expected<void, IoError> sent = tl::unexpected(IoError{});
  tl::expected<std::string, IoError> received = tl::unexpected(IoError{});
  // Sender and receiver must run side by side. A megabyte may not fit the socket's buffer, and a
  // send run alone to its end would then wait for a reader that has not started.
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { sent = co_await connection_send_frame(a, big); },
      asio::detached);
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { received = co_await connection_next_frame(b); },
      asio::detached);
  io_.run();
  ASSERT_TRUE(sent) << sent.error().text;
  ASSERT_TRUE(received && *received == big);
  // The write side is expected back at its usual capacity as soon as the send is done; the read
  // side is checked after one more small frame.
  EXPECT_EQ(a.write_buffer_capacity(), kConnectionBufferCapacity);

  ASSERT_TRUE(run(connection_send_frame(a, "small")));
  EXPECT_EQ(describe(run(connection_next_frame(b))), "small");
  EXPECT_EQ(b.read_buffer_capacity(), kConnectionBufferCapacity);
}

TEST_F(IpcConnectionTest, SendWritesOneWholeFrame) {
  ASSERT_TRUE(run(connection_send_frame(client_, "hello")));
  // Five bytes give the header 5 * 4, or 0x14, so the frame is six bytes long. The empty payload
  // below is still sent, as the single byte 0x00.
  EXPECT_EQ(peer_read(peer_, 6), bytes({0x14}) + "hello");
  ASSERT_TRUE(run(connection_send_frame(client_, "")));
  EXPECT_EQ(peer_read(peer_, 1), bytes({0x00}));
}

TEST_F(IpcConnectionTest, FramesLargerThanTheSocketBufferPassBothWays) {
  Socket ours(io_);
  Socket theirs(io_);
  asio::local::connect_pair(ours, theirs);
  IpcConnection a(std::move(ours));
  IpcConnection b(std::move(theirs));
  std::string big(3 << 20, '\0');
  // i * 7 repeats every 256 bytes, and i / 4096 shifts the pattern by one per 4096-byte block:
  // offset 0 holds 0 and offset 4096 holds 1. A lost or swapped block therefore shows up in the
  // comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);

  tl::expected<void, IoError> sent = tl::unexpected(IoError{});
  tl::expected<std::string, IoError> received = tl::unexpected(IoError{});
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { sent = co_await connection_send_frame(a, big); },
      asio::detached);
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { received = co_await connection_next_frame(b); },
      asio::detached);
  io_.run();
  ASSERT_TRUE(sent) << sent.error().text;
  ASSERT_TRUE(received) << received.error().text;
  EXPECT_TRUE(*received == big);

  // The answer goes the other way over the same pair, which shows that neither end was left in the
  // middle of a frame.
  ASSERT_TRUE(run(connection_send_frame(b, "back")));
  EXPECT_EQ(describe(run(connection_next_frame(a))), "back");
}

TEST_F(IpcConnectionTest, SendToAGonePeerFailsWithoutASignal) {
  // Default action: a SIGPIPE would end this test process.
  struct sigaction old {};
  // The old action is put back before the first ASSERT below, because a failed ASSERT returns from
  // the test at once.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
  // With the other end closed before the send, the write fails with EPIPE, which must come back as
  // an Os error carrying its code.
  peer_.close();
  auto r = run(connection_send_frame(client_, "anyone there?"));
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::Os);
  EXPECT_EQ(r.error().code, std::errc::broken_pipe);
}

TEST_F(IpcConnectionTest, SocketsAreCloseOnExec) {
  // The pair was made by connect_pair in the fixture, and the flag is expected once IpcConnection
  // holds the socket. Without it, a program started by exec would inherit the open stream.
  EXPECT_TRUE(close_on_exec(client_.socket().native_handle()));
}

// Builds the frame independently of the code under test. Up to 63 bytes the header is one byte, as
// 63 * 4 is 252; from 64 on it is two, low byte first, with 01 in the low bits: 64 gives 257, or
// 0x01 0x01. The two-byte form ends at 16383, so longer payloads must not be passed.
std::string frame(std::string_view payload) {
  std::string out;
  if (payload.size() <= 63) {
    out.push_back(static_cast<char>(payload.size() * 4));
  } else {
    out.push_back(static_cast<char>((payload.size() * 4 + 1) & 0xFF));
    out.push_back(static_cast<char>((payload.size() * 4 + 1) >> 8));
  }
  return out.append(payload);
}

const std::string kConfigQuery = R"({"t":"Config","c":["id",null]})";

TEST_F(IpcConnectionTest, SendsAMessageAsOneFrame) {
  ASSERT_TRUE(run(connection_send(client_, Data{Data::Config{"id", std::nullopt}})));
  // The query has 30 bytes: the header is 30 * 4, or 0x78, and the frame 31 bytes in all.
  EXPECT_EQ(peer_read(peer_, 31), bytes({0x78}) + kConfigQuery);
}

TEST_F(IpcConnectionTest, DropsFramesThatHoldNoMessageAndGoesOn) {
  struct Case {
    const char* name;
    std::string payload;
  };
  const Case kCases[] = {
      {"not UTF-8", "{\"t\":\"Theme\",\"c\":\"\xff\xfe\"}"},
      {"no such variant", R"({"t":"NoSuchVariant"})"},
      {"not JSON", "hello"},
      {"trailing characters", kConfigQuery + "x"},
      {"empty payload", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both frames go out in one write. All cases share client_, so a dropped frame that left bytes
    // behind would spoil the good one after it and the next case too.
    peer_write(peer_, frame(c.payload) + frame(kConfigQuery));
    auto dropped = run(connection_next(client_));
    ASSERT_TRUE(dropped) << dropped.error().text;
    // A dropped frame is a success without a message, distinct from an error, which would tell the
    // caller that the stream is over.
    EXPECT_FALSE(*dropped);
    auto message = run(connection_next_timeout(client_, 1000));
    ASSERT_TRUE(message) << message.error().text;
    ASSERT_TRUE(*message);
    // One star opens the expected, the other the optional. The extra parentheses keep the comma
    // inside the braces from splitting the macro's arguments.
    EXPECT_EQ(**message, (Data{Data::Config{"id", std::nullopt}}));
  }
}

TEST_F(IpcConnectionTest, MessageBeforeTheEndIsNotLost) {
  peer_write(peer_, frame(R"({"t":"Test"})"));
  peer_.close();
  // The limit is zero, yet the frame already waits in the socket, so it must be read before the
  // deadline counts. The end of the stream is reported on the read after it.
  auto message = run(connection_next_timeout(client_, 0));
  ASSERT_TRUE(message && *message);
  EXPECT_EQ(**message, Data{Data::Test{}});
  auto end = run(connection_next(client_));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text, "reset by the peer");
}

class IpcListenerTest : public IpcConnectionTest {
 protected:
  void listen_at(const std::string& path) {
    acceptor_.open();
    // bind creates the socket's file; a connect is refused until listen is called as well.
    acceptor_.bind(asio::local::stream_protocol::endpoint(path));
    acceptor_.listen();
  }

  TempDir dir_;
  asio::local::stream_protocol::acceptor acceptor_{io_};
};

TEST_F(IpcListenerTest, ConnectsToAListeningSocketAndTalksBothWays) {
  const std::string path = (dir_.path() / "ipc_test").string();
  listen_at(path);
  auto conn = run(connect_ipc_path(1000, path));
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_TRUE(close_on_exec(conn->socket().native_handle()));
  // The kernel completes a connect once it is queued on the listener, so client and server can
  // take turns on one thread and this blocking accept returns at once.
  IpcConnection server(acceptor_.accept());

  ASSERT_TRUE(run(connection_send(*conn, Data{Data::Config{"id", std::nullopt}})));
  auto query = run(connection_next_timeout(server, 1000));
  ASSERT_TRUE(query && *query);
  EXPECT_EQ(**query, (Data{Data::Config{"id", std::nullopt}}));
  ASSERT_TRUE(run(connection_send(server, Data{Data::Config{"id", "123456789"}})));
  auto answer = run(connection_next_timeout(*conn, 1000));
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, (Data{Data::Config{"id", "123456789"}}));
}

TEST_F(IpcListenerTest, ConnectFailuresComeAtOnce) {
  const std::string refusing = (dir_.path() / "ipc_bound_not_listening").string();
  // Stays open and bound but never listens, so its file exists while a connect to it is refused.
  Socket bound(io_);
  bound.open();
  bound.bind(asio::local::stream_protocol::endpoint(refusing));

  struct Case {
    const char* name;
    std::string path;
    IoErrorKind kind;
    std::optional<std::errc> code;
    std::string text;
  };
  // A fixed prefix, because the length of the temporary directory varies. The "a"s fill up to
  // exactly 104 or 103 bytes: 5 + 99 and 5 + 98. The accepted maximum is 103, which is tighter
  // than the 108 bytes of sun_path on Linux.
  const std::string under_tmp = "/tmp/";
  const Case kCases[] = {
      {"nothing at the path", (dir_.path() / "ipc_missing").string(), IoErrorKind::Os,
       std::errc::no_such_file_or_directory, ""},
      {"bound but not listening", refusing, IoErrorKind::Os, std::errc::connection_refused, ""},
      {"empty path", "", IoErrorKind::Os, std::errc::no_such_file_or_directory, ""},
      {"interior NUL", (dir_.path() / "ipc").string() + std::string(1, '\0') + "x",
       IoErrorKind::InvalidInput, std::nullopt, "paths must not contain interior null bytes"},
      {"104 bytes", under_tmp + std::string(104 - under_tmp.size(), 'a'), IoErrorKind::InvalidInput,
       std::nullopt, "path must be shorter than SUN_LEN"},
      {"103 bytes is a valid address", under_tmp + std::string(103 - under_tmp.size(), 'a'),
       IoErrorKind::Os, std::errc::no_such_file_or_directory, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // An hour-long limit: a failure that waited for it would hang the test.
    auto r = run(connect_ipc_path(3'600'000, c.path));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    // An empty code or text means that the case does not pin it down. System failures are told by
    // their code, refused paths by their text.
    if (c.code) {
      EXPECT_EQ(r.error().code, *c.code);
    }
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text, c.text);
    }
  }
}

// Raw connects to `path` until one would block: the listener's backlog is then full.
std::vector<int> fill_backlog(const std::string& path) {
  // Zeroed, so the copied path ends in a NUL. The path must be shorter than sun_path, as memcpy
  // checks nothing.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, so a full backlog answers EAGAIN; a blocking connect would wait here for room
    // that nobody makes.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    // The caller owns the descriptors and has to close them.
    held.push_back(fd);
  }
  return held;
}

// A busy listener is alive: the connect waits for room until its limit instead of failing.
TEST_F(IpcListenerTest, FullBacklogIsAskedAgainUntilTheLimit) {
  const std::string path = (dir_.path() / "ipc_busy").string();
  acceptor_.open();
  acceptor_.bind(asio::local::stream_protocol::endpoint(path));
  // The smallest backlog, so that a few connects fill it; this is why listen_at is not used.
  acceptor_.listen(0);
  std::vector<int> held = fill_backlog(path);
  ASSERT_FALSE(held.empty());

  auto busy = run(connect_ipc_path(100, path));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, IoErrorKind::TimedOut) << busy.error().text;
  // Even a limit of zero reports a timeout and not the EAGAIN underneath.
  auto at_once = run(connect_ipc_path(0, path));
  ASSERT_FALSE(at_once);
  EXPECT_EQ(at_once.error().kind, IoErrorKind::TimedOut) << at_once.error().text;

  // Room appears while the connect waits: it goes through.
  asio::steady_timer later(io_, std::chrono::milliseconds(50));
  // Holds the accepted socket open until the test ends, beyond the handler that fills it.
  std::optional<Socket> accepted;
  // Fires on the same io_ while run drives the connect. accept finds a queued connection at once
  // and so frees a place, about 50 ms into a limit of 5000.
  later.async_wait([&](const boost::system::error_code&) { accepted.emplace(acceptor_.accept()); });
  auto conn = run(connect_ipc_path(5000, path));
  EXPECT_TRUE(conn) << conn.error().text;
  for (int fd : held) ::close(fd);
}

TEST_F(IpcListenerTest, ListenerOfAnUntrustedUserIsAFailedConnect) {
  using platform::PeerCredentials;
  const std::string path = (dir_.path() / "ipc_peer").string();
  listen_at(path);
  struct Case {
    const char* name;
    std::optional<uint32_t> listener_uid;  // none: its credentials cannot be read
    std::optional<uint32_t> console;
    bool connects;
  };
  // Our user is 1000 in each case. A listener is accepted when it runs as root, as our user or as
  // the console's user, and 1001 passes or fails by the console alone. Unknown credentials count
  // as a refusal.
  const Case kCases[] = {
      {"root", 0, std::nullopt, true},
      {"our own user", 1000, std::nullopt, true},
      {"the console user", 1001, 1001, true},
      {"another user", 1001, std::nullopt, false},
      {"another user than the console's", 1002, 1001, false},
      {"credentials unknown", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    quorvane::testing::FakePlatform platform;
    platform.euid = 1000;
    platform.console = c.console;
    // The real listener is this very process, so the fake platform has to supply the user to be
    // judged.
    if (c.listener_uid) platform.peer = PeerCredentials{*c.listener_uid, 0, 1};
    auto conn = run(connect_ipc_path(1000, path, platform));
    EXPECT_EQ(conn.has_value(), c.connects);
    if (!conn && c.listener_uid) {
      EXPECT_EQ(conn.error().text,
                std::string(kUntrustedPeerText) + " " + std::to_string(*c.listener_uid));
    }
    // A refused listener has still been connected to, so each case leaves one connection queued.
    // Taking it off keeps the backlog from filling up over the cases.
    acceptor_.accept();
  }
}

TEST_F(IpcListenerTest, ConnectsByPostfixUnderTheApplicationName) {
  const std::string saved = zel_common::config::APP_NAME.get();
  // The process id keeps test runs at the same time from meeting in the same directory under /tmp.
  const std::string app = "quorvane-conn-test-" + std::to_string(::getpid());
  zel_common::config::APP_NAME.set(app);
  const std::string path = zel_common::config::ipc_path("_conn_test");
  ASSERT_EQ(path, "/tmp/" + app + "/ipc_conn_test");
  listen_at(path);
  // Gets just the postfix, so it has to work out the same path as ipc_path above, with the name
  // that is set at this moment.
  auto conn = run(connect_ipc(1000, "_conn_test"));
  // The name is global to the process and later tests use it, so it is put back, and the directory
  // removed, before the ASSERT on conn can leave the test.
  zel_common::config::APP_NAME.set(saved);
  std::error_code ec;
  std::filesystem::remove_all("/tmp/" + app, ec);
  ASSERT_TRUE(conn) << conn.error().text;
}

}  // namespace
}  // namespace libquorvane::ipc
