#include "src/ipc/connection_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/ipc/handler.h"
#include "tests/test_support.h"

namespace libquorvane::ipc {
namespace {

namespace asio = boost::asio;
using quorvane::testing::LogCapture;

constexpr uint64_t kLimit = 1 << 20;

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

std::string click(int64_t n) {
  return frame(R"({"t":"ClickTime","c":)" + std::to_string(n) + "}");
}

// The test's end of a connection the loop serves.
struct Peer {
  int fd = -1;
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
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
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // True once the loop has closed its end.
  bool at_end() {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
  }
};

class ConnectionLoopTest : public ::testing::Test {
 protected:
  ConnectionLoopTest()
      : loop_(io_, {"_test", kLimit, [this](Data d) { return handle(std::move(d)); }}) {}

  // A connection served by the loop; the socket options apply to the loop's end.
  Peer& connect(int sndbuf = 0) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    if (sndbuf > 0) ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    EXPECT_TRUE(loop_.add(fds[0]));
    peers_.push_back(std::make_unique<Peer>());
    peers_.back()->fd = fds[1];
    return *peers_.back();
  }

  // Runs the loop until `done` holds; false when it never does.
  bool run_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void run_for(std::chrono::milliseconds ms) {
    io_.restart();
    io_.run_for(ms);
  }

  // ClickTime n is answered with ClickTime n; n < 0 throws; Config (name, value) is answered
  // with the value repeated repeat_ times.
  HandlerOutcome handle(Data d) {
    HandlerOutcome out;
    if (auto* c = std::get_if<Data::ClickTime>(&d.value)) {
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

  asio::io_context io_;
  std::vector<int64_t> handled_;
  std::function<void(int64_t)> after_;
  int repeat_ = 1000;
  std::vector<std::unique_ptr<Peer>> peers_;
  ConnectionLoop loop_;
};

TEST_F(ConnectionLoopTest, RepliesInOrderAndFollowUpWorkOnceItsReplyIsOut) {
  Peer& peer = connect();
  std::vector<std::string> seen_at_after;
  after_ = [&](int64_t) {
    char buf[256];
    const ssize_t n = ::recv(peer.fd, buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK);
    seen_at_after.emplace_back(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };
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
  EXPECT_LT(at, 2 * static_cast<long>(kFramesPerTurn) + 1);
}

TEST_F(ConnectionLoopTest, PeerThatDoesNotReadIsNotReadEither) {
  Peer& slow = connect(4096);
  std::string requests;
  for (int i = 0; i < 100; ++i) requests += frame(R"({"t":"Config","c":["k","0123456789"]})");
  slow.write(requests);
  run_for(std::chrono::milliseconds(200));
  const size_t handled_while_blocked = handled_.size();
  EXPECT_LT(handled_while_blocked, 100u);
  run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(handled_.size(), handled_while_blocked) << "nothing handled while output waits";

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
    bystander.write(click(7));
    std::string other;
    ASSERT_TRUE(run_until([&] {
      other += bystander.read_available();
      return other == click(7);
    }));
    ::shutdown(bystander.fd, SHUT_WR);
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
  writer.join();
  ASSERT_TRUE(all);
  peer.write(click(1));
  ASSERT_TRUE(run_until([&] {
    got += peer.read_available();
    return got.ends_with(click(1));
  }));
  EXPECT_EQ(loop_.buffer_capacity(), usual);
}

}  // namespace
}  // namespace libquorvane::ipc
