#include "src/ipc/connection_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <toml++/toml.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/ipc/handler.h"
#include "tests/libs/zel_common/config/store_fixture.h"
#include "tests/test_support.h"

namespace libquorvane::ipc {
namespace {

namespace asio = boost::asio;
using quorvane::testing::LogCapture;

constexpr uint64_t kLimit = 1 << 20;

// Prefixes the payload with its length in little-endian order. The low two bits hold the header
// size minus one and the length sits above them, so one to four bytes carry 6, 14, 22 or 30 bits
// of length. For 100 bytes, (100 << 2) | 1 = 401 = 0x191, sent as 91 01.
std::string frame(std::string_view payload) {
  std::string out;
  const uint64_t len = payload.size();
  uint64_t value;
  size_t header;
  if (len <= 0x3F) {
    value = len << 2, header = 1;
  } else if (len <= 0x3FFF) {
    value = (len << 2) | 1, header = 2;
  } else if (len <= 0x3FFFFF) {
    value = (len << 2) | 2, header = 3;
  } else {
    value = (len << 2) | 3, header = 4;
  }
  for (size_t i = 0; i < header; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out + std::string(payload);
}

// Serves both as a request and as the expected reply, because the handlers echo the number.
std::string click(int64_t n) {
  return frame(R"({"t":"ClickTime","c":)" + std::to_string(n) + "}");
}

const std::string kCloseFrame = frame(R"({"t":"Close"})");

// The test's end of a connection the loop serves.
struct Peer {
  int fd = -1;
  // A test that closes the descriptor itself must set fd to -1, or the number would be closed a
  // second time here.
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      // The test's end is blocking, so a full socket makes this wait until the loop reads.
      // MSG_NOSIGNAL turns a closed far end into an error; otherwise SIGPIPE would kill the test
      // process.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Whatever has arrived, without waiting.
  std::string read_available() {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      // Nothing waiting, end of stream and errors all stop the reading alike; at_end() is there to
      // tell the end apart.
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // True once the loop has closed its end.
  bool at_end() {
    char c;
    // Only 0 means the end; an empty but open connection gives -1. Peeking leaves data in place,
    // so this stays false until the replies still queued have been read.
    return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
  }
};

// The runtime and the test's ends of the connections of a loop.
class LoopTestBase : public ::testing::Test {
 protected:
  // A connection served by `loop`; the socket options apply to the loop's end.
  Peer& add_peer(ConnectionLoop& loop, int sndbuf = 0) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    // A small send buffer makes the loop's output back up early; 0 keeps the system's default.
    if (sndbuf > 0) ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    EXPECT_TRUE(loop.add(fds[0]));
    peers_.push_back(std::make_unique<Peer>());
    peers_.back()->fd = fds[1];
    return *peers_.back();
  }

  // Runs the loop until `done` holds; false when it never does.
  bool run_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      // An io_context that ran out of work stays stopped, and run_for would then return at once
      // without this.
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void run_for(std::chrono::milliseconds ms) {
    io_.restart();
    io_.run_for(ms);
  }

  // Held by the base class so that it outlives the loop, which is a member of the derived
  // fixtures.
  asio::io_context io_;
  // Held by pointer, so the references that add_peer returned stay valid when the vector grows.
  std::vector<std::unique_ptr<Peer>> peers_;
};

class ConnectionLoopTest : public LoopTestBase {
 protected:
  ConnectionLoopTest()
      : loop_(io_, {"_test", kLimit, [this](Data d) { return handle(std::move(d)); }}) {}

  Peer& connect(int sndbuf = 0) { return add_peer(loop_, sndbuf); }

  // ClickTime n is answered with ClickTime n; n < 0 throws; Config (name, value) is answered
  // with the value repeated repeat_ times; Close ends the process as the service's exit does
  // (its replies sent within exit_limit_), and is handled as kClosed.
  static constexpr int64_t kClosed = 999999;
  HandlerOutcome handle(Data d) {
    HandlerOutcome out;
    if (std::holds_alternative<Data::Close>(d.value)) {
      handled_.push_back(kClosed);
      loop_.send_made_replies(exit_limit_);
    } else if (auto* c = std::get_if<Data::ClickTime>(&d.value)) {
      handled_.push_back(c->value);
      if (c->value < 0) throw std::runtime_error("handler failed");
      out.reply = Data{Data::ClickTime{c->value}};
      if (after_) out.after_reply = [this, n = c->value] { after_(n); };
    } else if (auto* c = std::get_if<Data::Config>(&d.value)) {
      handled_.push_back(0);
      std::string big;
      for (int i = 0; i < repeat_; ++i) big += c->value.value_or("");
      out.reply = Data{Data::Config{c->name, big}};
    }
    return out;
  }

  std::vector<int64_t> handled_;
  std::function<void(int64_t)> after_;
  int repeat_ = 1000;
  std::chrono::milliseconds exit_limit_{1000};
  ConnectionLoop loop_;
};

TEST_F(ConnectionLoopTest, RepliesInOrderAndFollowUpWorkOnceItsReplyIsOut) {
  Peer& peer = connect();
  std::vector<std::string> seen_at_after;
  after_ = [&](int64_t) {
    char buf[256];
    // Peeks, so the replies stay in the socket for read_available() to collect.
    const ssize_t n = ::recv(peer.fd, buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK);
    seen_at_after.emplace_back(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };
  // The frame that is not JSON gets no reply and does not end the connection: 2 and 3 are still
  // answered.
  peer.write(click(1) + frame("not json") + click(2) + click(3));
  std::string replies;
  ASSERT_TRUE(run_until([&] {
    replies += peer.read_available();
    return replies == click(1) + click(2) + click(3);
  })) << replies;
  ASSERT_EQ(seen_at_after.size(), 3u);
  EXPECT_EQ(seen_at_after[0], click(1)) << "the follow-up of 1 runs before 2 is handled";
  EXPECT_EQ(seen_at_after[2].substr(0, click(1).size()), click(1));
}

TEST_F(ConnectionLoopTest, BusyPeerDoesNotHoldUpOthers) {
  Peer& busy = connect();
  Peer& other = connect();
  std::string burst;
  for (int i = 1; i <= 2000; ++i) burst += click(i);
  // About 53 kB, which must fit into the socket: nothing reads until io_ runs, so a much larger
  // burst would block here for good.
  busy.write(burst);
  other.write(click(100000));
  std::string from_busy;
  ASSERT_TRUE(run_until([&] {
    from_busy += busy.read_available();
    return from_busy.size() == burst.size();
  }));
  EXPECT_EQ(from_busy, burst);
  EXPECT_EQ(other.read_available(), click(100000));
  const auto at = std::find(handled_.begin(), handled_.end(), 100000) - handled_.begin();
  // Allows the busy peer at most two turns before the other one is served. Handled after the whole
  // burst, the request would stand at index 2000.
  EXPECT_LT(at, 2 * static_cast<long>(kFramesPerTurn) + 1);
}

TEST_F(ConnectionLoopTest, PeerThatDoesNotReadIsNotReadEither) {
  Peer& slow = connect(4096);
  std::string requests;
  // Each reply repeats ten characters 1000 times, far more than the 4096-byte send buffer asked
  // for.
  for (int i = 0; i < 100; ++i) requests += frame(R"({"t":"Config","c":["k","0123456789"]})");
  slow.write(requests);
  run_for(std::chrono::milliseconds(200));
  const size_t handled_while_blocked = handled_.size();
  EXPECT_LT(handled_while_blocked, 100u);
  run_for(std::chrono::milliseconds(100));
  // A second look after another 100 ms tells a loop that has stopped from one that is merely slow.
  EXPECT_EQ(handled_.size(), handled_while_blocked) << "nothing handled while output waits";

  // The JSON is 10027 bytes and its header two, so a reply has 10029 bytes and all hundred come to
  // 1002900.
  const size_t reply_size = frame(R"({"t":"Config","c":["k",")" + std::string(10000, 'x') +
                                  R"("]})")
                                .size();
  size_t received = 0;
  ASSERT_TRUE(run_until([&] {
    received += slow.read_available().size();
    return received == 100 * reply_size;
  })) << received;
  EXPECT_EQ(handled_.size(), 100u);
}

TEST_F(ConnectionLoopTest, ConnectionsEndAsTheirPeersMakeThem) {
  struct Case {
    const char* name;
    std::string sent;
    bool close_peer;
    std::string replies;  // read before the end
    std::string log;      // a line that must be logged
  };
  // Every case sends one good frame first, so its reply must still arrive before the end. The
  // frame over the limit announces 1048577 bytes in a three-byte header and sends one byte of
  // payload, so it is refused on the announced length alone. In the handler failure, the request
  // queued after the failing one gets no reply.
  const Case kCases[] = {
      {"end after complete frames", click(1) + click(2), false, click(1) + click(2),
       "ipc '_test' connection closed: reset by the peer"},
      {"end inside a frame", click(1) + frame("abcdef").substr(0, 3), false, click(1),
       "ipc '_test' connection closed: bytes remaining on stream"},
      {"frame over the limit", click(1) + frame(std::string(kLimit + 1, ' ')).substr(0, 4), false,
       click(1), "ipc '_test' connection closed: a frame over 1048576 bytes was announced"},
      {"handler failure", click(1) + click(-1) + click(2), false, click(1),
       "ipc connection ended by an error: handler failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Peer& peer = connect();
    Peer& bystander = connect();
    peer.write(c.sent);
    ::shutdown(peer.fd, SHUT_WR);
    std::string replies;
    ASSERT_TRUE(run_until([&] {
      replies += peer.read_available();
      return peer.at_end();
    }));
    EXPECT_EQ(replies, c.replies);
    EXPECT_TRUE(logs.contains(c.log));
    // Another connection of the same loop must still be served after this one has ended.
    bystander.write(click(7));
    std::string other;
    ASSERT_TRUE(run_until([&] {
      other += bystander.read_available();
      return other == click(7);
    }));
    ::shutdown(bystander.fd, SHUT_WR);
    // The cases share one loop, so each waits until both of its connections are gone.
    ASSERT_TRUE(run_until([&] { return loop_.size() == 0; }));
  }
}

TEST_F(ConnectionLoopTest, PeerThatLeavesEndsItsConnectionAtTheFirstFailedSend) {
  LogCapture logs;
  int after_runs = 0;
  after_ = [&](int64_t) { ++after_runs; };
  {
    Peer& leaving = connect();
    std::string burst;
    for (int i = 1; i <= 500; ++i) burst += click(i);
    leaving.write(burst);
    ::close(leaving.fd);
    leaving.fd = -1;
  }
  ASSERT_TRUE(run_until([&] { return loop_.size() == 0; }));
  EXPECT_EQ(handled_.size(), 1u) << "nothing more of it is handled";
  EXPECT_EQ(after_runs, 1) << "the follow-up runs also when its reply cannot be sent";
  size_t send_failures = 0;
  for (const auto& line : logs.lines()) {
    // Picks out log lines that name the loop's source file as their origin; a single one shows
    // that the failure was reported once.
    if (line.message.find(", libquorvane::ipc:src/ipc/connection_loop.cpp:") != std::string::npos) {
      ++send_failures;
    }
  }
  EXPECT_EQ(send_failures, 1u);
}

TEST_F(ConnectionLoopTest, BuffersShrinkBackAfterALargeFrame) {
  Peer& peer = connect();
  ASSERT_TRUE(run_until([&] { return loop_.size() == 1; }));
  const size_t usual = loop_.buffer_capacity();
  repeat_ = 1;
  const std::string big = frame(R"({"t":"Config","c":["k",")" + std::string(500000, 'v') + R"("]})");
  std::thread writer([&] { peer.write(big); });  // more than the socket holds
  std::string got;
  const bool all = run_until([&] {
    got += peer.read_available();
    return got.size() == big.size();
  });
  // A loop that stopped reading leaves the writer in send for good; the shut-down socket
  // fails that send, so the join ends.
  if (!all) ::shutdown(peer.fd, SHUT_RDWR);
  writer.join();
  ASSERT_TRUE(all) << got.size() << " of " << big.size() << " bytes came back";
  peer.write(click(1));
  ASSERT_TRUE(run_until([&] {
    got += peer.read_available();
    return got.ends_with(click(1));
  }));
  EXPECT_EQ(loop_.buffer_capacity(), usual);
}

// A message that ends the process has the replies made before it sent: those of its own
// connection and of the connections served before it in the same turn. Nothing after it is
// handled, on any connection.
TEST_F(ConnectionLoopTest, ExitSendsTheRepliesMadeAndHandlesNothingAfter) {
  Peer& first = connect();
  Peer& closer = connect();
  Peer& later = connect();
  // The set reports them ready in this order.
  first.write(click(1) + click(2));
  closer.write(click(3) + kCloseFrame + click(4));
  later.write(click(5));
  ASSERT_TRUE(run_until([&] { return !handled_.empty() && handled_.back() == kClosed; }));
  EXPECT_EQ(first.read_available(), click(1) + click(2));
  EXPECT_EQ(closer.read_available(), click(3));

  later.write(click(6));
  run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(handled_, (std::vector<int64_t>{1, 2, 3, kClosed}));
  EXPECT_EQ(later.read_available(), "");
}

// Output that waits for a peer which does not read goes out side by side with the rest, and
// only until the limit; a peer that has gone is passed over.
TEST_F(ConnectionLoopTest, PeerThatDoesNotReadHoldsTheExitOnlyUntilTheLimit) {
  exit_limit_ = std::chrono::milliseconds(300);
  Peer& stuck = connect(4096);
  Peer& gone = connect(4096);
  for (Peer* p : {&stuck, &gone}) {
    std::string requests;
    for (int i = 0; i < 20; ++i) requests += frame(R"({"t":"Config","c":["k","0123456789"]})");
    p->write(requests);
  }
  run_for(std::chrono::milliseconds(100));
  ASSERT_EQ(loop_.size(), 2u);

  Peer& asker = connect();
  Peer& closer = connect();
  asker.write(click(7));
  closer.write(kCloseFrame);
  // Gone after the others are ready: the loop learns it only when it sends at the exit.
  ::close(gone.fd);
  gone.fd = -1;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until([&] { return handled_.back() == kClosed; }));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(asker.read_available(), click(7));
  EXPECT_GE(took, exit_limit_) << "the stuck peer is given the whole limit";
  EXPECT_LT(took, std::chrono::seconds(5));
}

// Connections over a store whose writes the test holds: ClickTime n > 100 sets option "n"
// to n before its reply, any other n only replies.
class StoreWaitingLoopTest : public LoopTestBase {
 protected:
  StoreWaitingLoopTest() {
    store_.store().get_config2();
    loop_.emplace(io_, ConnectionLoop::Options{"_test", kLimit,
                                               [this](Data d) { return handle(std::move(d)); },
                                               &store_.store()});
  }

  HandlerOutcome handle(Data d) {
    HandlerOutcome out;
    // Expects nothing but ClickTime; any other request would make std::get throw.
    const int64_t n = std::get<Data::ClickTime>(d.value).value;
    if (n > 100) {
      store_.store().modify_config2([n](zel_common::config::Config2& c) {
        c.options["n"] = std::to_string(n);
        return true;
      });
      // Set only for requests that change the store, so after_ lists the sets whose follow-up work
      // has run.
      out.after_reply = [this, n] { after_.push_back(n); };
    }
    out.reply = Data{Data::ClickTime{n}};
    return out;
  }

  Peer& connect() { return add_peer(*loop_); }

  // Reads the file rather than the store's memory, so it shows what was really written.
  std::string stored_n() {
    return toml::parse_file(store_.file("2").string())["options"]["n"].value_or(std::string());
  }

  zel_common::config::testing::TestStore store_;
  std::vector<int64_t> after_;
  // Optional so that a test can destroy the loop while a write is pending, and declared last so
  // that it goes before the store it points to.
  std::optional<ConnectionLoop> loop_;
};

// A set's reply, and everything its peer sent after it, wait for the store; other
// connections are served meanwhile.
TEST_F(StoreWaitingLoopTest, ReplyWaitsForItsStoreWhileOthersAreServed) {
  Peer& setter = connect();
  Peer& other = connect();
  store_.hold_stores();
  setter.write(click(1) + click(101) + click(2));
  // The count reaches 1 once the write for 101 has begun; being held, it cannot finish until
  // release_stores().
  ASSERT_TRUE(run_until([&] { return store_.writes("2") == 1; }));
  std::string from_setter;
  ASSERT_TRUE(run_until([&] {
    from_setter += setter.read_available();
    return from_setter == click(1);
  })) << "the reply before the set goes out";
  other.write(click(3));
  std::string from_other;
  ASSERT_TRUE(run_until([&] {
    from_other += other.read_available();
    return from_other == click(3);
  }));
  // Gives a reply sent too early time to show up. Request 2 needs no store, yet it must wait
  // behind 101 to keep the replies in order.
  run_for(std::chrono::milliseconds(50));
  from_setter += setter.read_available();
  EXPECT_EQ(from_setter, click(1));
  EXPECT_TRUE(after_.empty());

  store_.release_stores();
  ASSERT_TRUE(run_until([&] {
    from_setter += setter.read_available();
    return from_setter == click(1) + click(101) + click(2);
  })) << from_setter.size();
  EXPECT_EQ(stored_n(), "101");
  EXPECT_EQ(after_, std::vector<int64_t>{101});
}

// Sets of many connections that arrive while a store is written share the next store.
TEST_F(StoreWaitingLoopTest, SetsOfManyConnectionsShareOneStore) {
  Peer& first = connect();
  store_.hold_stores();
  first.write(click(101));
  // The write for 101 is now under way and held, so the sets that follow cannot be part of it.
  ASSERT_TRUE(run_until([&] { return store_.writes("2") == 1; }));
  std::vector<Peer*> setters;
  for (int i = 0; i < 8; ++i) {
    setters.push_back(&connect());
    setters.back()->write(click(200 + i));
  }
  // The setters send 200 to 207, and 207 in memory shows that the last one was handled while the
  // first write was still held.
  ASSERT_TRUE(run_until([&] {
    return store_.store().get_config2().options["n"] == "207";
  }));
  store_.release_stores();
  std::vector<std::string> got(setters.size());
  ASSERT_TRUE(run_until([&] {
    bool all = true;
    for (size_t i = 0; i < setters.size(); ++i) {
      got[i] += setters[i]->read_available();
      all = all && got[i] == click(200 + static_cast<int64_t>(i));
    }
    return all;
  }));
  // One write for 101 and one for all eight later sets, instead of nine.
  EXPECT_EQ(store_.writes("2"), 2);
  EXPECT_EQ(stored_n(), "207");
}

// A peer that hangs up while its set is being stored ends once the store is done, its
// follow-up work still runs, and a loop that is gone by then is not woken.
TEST_F(StoreWaitingLoopTest, PeerOrLoopGoneWhileAStoreIsWritten) {
  Peer& leaver = connect();
  store_.hold_stores();
  leaver.write(click(101));
  ASSERT_TRUE(run_until([&] { return store_.writes("2") == 1; }));
  ::shutdown(leaver.fd, SHUT_RDWR);
  run_for(std::chrono::milliseconds(20));
  // The connection stays counted although its peer has gone, because its reply still waits for the
  // store.
  EXPECT_EQ(loop_->size(), 1u);
  store_.release_stores();
  ASSERT_TRUE(run_until([&] { return loop_->size() == 0; }));
  EXPECT_EQ(after_, std::vector<int64_t>{101});

  Peer& stays = connect();
  store_.hold_stores();
  stays.write(click(102));
  // Writes are counted over the whole test, the first being that of 101.
  ASSERT_TRUE(run_until([&] { return store_.writes("2") == 2; }));
  // Destroys the loop while the write for 102 is held, so the store finishes with nobody left to
  // tell.
  loop_.reset();
  store_.release_stores();
  store_.store().store_unstored();
  // Runs whatever may still be queued on io_, so a wake-up aimed at the destroyed loop would come
  // to light here.
  run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stored_n(), "102");
}

// At the exit a reply held for its store goes out once the store has completed (the exit
// stores what is pending first), and never before: an acknowledgement means the change is
// on disk. The messages after it stay unhandled and its follow-up work does not run.
TEST_F(StoreWaitingLoopTest, HeldReplyGoesOutAtTheExitOnlyOnceItsStoreCompleted) {
  struct Case {
    const char* name;
    bool stored_before_exit;
    std::string replies;  // all the setter gets
  };
  const Case kCases[] = {
      {"store completed", true, click(1) + click(101)},
      {"store still being written", false, click(1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    store_.reset_writes();
    after_.clear();
    loop_.emplace(io_, ConnectionLoop::Options{"_test", kLimit,
                                               [this](Data d) { return handle(std::move(d)); },
                                               &store_.store()});
    Peer& setter = connect();
    store_.hold_stores();
    setter.write(click(1) + click(101) + click(2));
    std::string got;
    ASSERT_TRUE(run_until([&] {
      got += setter.read_available();
      return store_.writes("2") == 1 && got == click(1);
    }));
    if (c.stored_before_exit) {
      store_.release_stores();
      store_.store().store_unstored();
    }
    loop_->send_made_replies(std::chrono::milliseconds(100));
    got += setter.read_available();
    EXPECT_EQ(got, c.replies);

    store_.release_stores();
    store_.store().store_unstored();
    run_for(std::chrono::milliseconds(50));
    got += setter.read_available();
    EXPECT_EQ(got, c.replies) << "nothing more once the exit has sent";
    EXPECT_EQ(stored_n(), "101");
    EXPECT_TRUE(after_.empty());
  }
}

}  // namespace
}  // namespace libquorvane::ipc
