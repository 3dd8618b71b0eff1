#include "src/ipc/socks_ws_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>

#include "libs/zel_common/src/config/options.h"
#include "libs/zel_common/src/config/proxy_settings.h"
#include "tests/libs/zel_common/config/store_fixture.h"
#include "tests/src/ipc/fake_main_app.h"
#include "tests/test_support.h"

namespace libquorvane::ipc {
namespace {

namespace asio = boost::asio;
namespace cfg = zel_common::config;
using quorvane::testing::FakeMainApp;
using quorvane::testing::framed;
using quorvane::testing::TempDir;

// The two proxies differ in every field, so a result shows whether it came from the store or from
// the peer.
const cfg::Socks5Server kStoredProxy{"socks5://10.0.0.1:1080", "ann", "pw1"};
const cfg::Socks5Server kAppProxy{"127.0.0.1:1081", "bob", "pw2"};

class SocksWsSettings : public ::testing::Test {
 protected:
  SocksWsSettings() {
    std::filesystem::create_directories(seats_.path());
    // Peers from other users must be able to reach the socket directory.
    ::chmod(dir_.path().c_str(), 0777);
  }

  // Runs the coroutine on an io_context of its own and blocks until it ends. An exception leaves
  // through io.run(), so on reaching the return statement the result has been filled in.
  SocksWsPair request() {
    asio::io_context io(1);
    std::optional<SocksWsPair> out;
    asio::co_spawn(io, request_socks_ws_settings_at(path(), store_.store(), *platform_),
                   [&](std::exception_ptr e, SocksWsPair r) {
                     if (e) std::rethrow_exception(e);
                     out = std::move(r);
                   });
    io.run();
    return *out;
  }

  std::string path() const { return (dir_.path() / "ipc").native(); }
  void store_local(std::optional<cfg::Socks5Server> socks, std::string ws) {
    cfg::set_socks(std::move(socks), store_.store());
    cfg::set_option("allow-websocket", std::move(ws), store_.store());
    // Clears the write counts, so that later checks see only writes made by the request and not
    // those of this setup.
    store_.reset_writes();
  }

  cfg::testing::SettingsGuard settings_;
  cfg::testing::TestStore store_;
  TempDir dir_;
  TempDir seats_;  // no seat file: nobody at the console
  // Has to come after seats_, whose path it takes. It reads the real /proc, while the empty seat
  // directory keeps the machine's actual console user out of the results.
  std::unique_ptr<platform::Platform> platform_ =
      platform::make_linux_platform("/proc", seats_.path());
};

TEST_F(SocksWsSettings, AnswerOfTheMainApplicationIsStoredAndReturned) {
  struct Case {
    const char* name;
    std::string reply;
    SocksWsPair expected;
  };
  const Case kCases[] = {
      {"no proxy, websocket on", R"({"t":"SocksWs","c":[null,"Y"]})", {std::nullopt, "Y"}},
      {"proxy, empty websocket text",
       R"({"t":"SocksWs","c":[{"proxy":"127.0.0.1:1081","username":"bob","password":"pw2"},""]})",
       {kAppProxy, ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The local pair differs from both answers in both parts, so the checks below can pass only if
    // the answer was stored.
    store_local(kStoredProxy, "N");
    FakeMainApp app(path(), {framed(c.reply)});
    ASSERT_TRUE(app.ok());
    EXPECT_EQ(request(), c.expected);
    EXPECT_EQ(cfg::get_socks(store_.store()), c.expected.first);
    EXPECT_EQ(cfg::get_option("allow-websocket", store_.store()), c.expected.second);
    // Stops the test here if nothing was recorded, since the next checks index the first request.
    ASSERT_EQ(app.requests().size(), 1u);
    EXPECT_EQ(app.requests()[0], framed(R"({"t":"SocksWs","c":null})"));
    // framed() makes the expected bytes with the codec, so a changed frame header could go
    // unnoticed in the comparison above; the literal byte pins it.
    EXPECT_EQ(app.requests()[0][0], '\x60');
  }
}

TEST_F(SocksWsSettings, WithoutAUsableAnswerTheLocalPairComesBackAndNothingIsStored) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    bool hold_open = true;
  };
  // The first frame decides. In the fourth row a perfectly good answer follows a broken one and
  // still must not be used.
  const Case kCases[] = {
      {"empty content", {framed(R"({"t":"SocksWs","c":null})")}},
      {"no content member", {framed(R"({"t":"SocksWs"})")}},
      {"other variant", {framed(R"({"t":"NatType","c":1})")}},
      {"bad frame first, answer only in the second",
       {framed("{not json"), framed(R"({"t":"SocksWs","c":[null,"Y"]})")}},
      {"connection closed without an answer", {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    store_local(kStoredProxy, "N");
    FakeMainApp app(path(), c.replies, c.hold_open);
    ASSERT_TRUE(app.ok());
    EXPECT_EQ(request(), (SocksWsPair{kStoredProxy, "N"}));
    EXPECT_EQ(store_.writes("2"), 0);
    EXPECT_EQ(cfg::get_option("allow-websocket", store_.store()), "N");
  }
}

TEST_F(SocksWsSettings, NoMainApplicationCostsNothing) {
  store_local(std::nullopt, "Y");
  const auto start = std::chrono::steady_clock::now();
  // No socket file exists here, so the request has to fall back at once; the 500 ms bound shows
  // that it does not sit out the wait meant for a silent peer.
  EXPECT_EQ(request(), (SocksWsPair{std::nullopt, "Y"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(store_.writes("2"), 0);
}

TEST_F(SocksWsSettings, SilentMainApplicationIsGivenUpAfterAboutOneSecond) {
  store_local(kStoredProxy, "");
  // With no replies the peer takes the request and holds the connection open, so only the
  // requester's own time limit can end the wait.
  FakeMainApp app(path(), {});
  ASSERT_TRUE(app.ok());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request(), (SocksWsPair{kStoredProxy, ""}));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that a slow peer does get its time; the upper one is wide to allow for a
  // busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_EQ(store_.writes("2"), 0);
}

TEST_F(SocksWsSettings, SocketFileThatIsALinkIsNotUsed) {
  store_local(std::nullopt, "N");
  const std::string real = (dir_.path() / "real").native();
  // The peer behind the link would answer properly with "Y". Getting "N" back with no connection
  // counted shows that the link is refused before connecting.
  FakeMainApp app(real, {framed(R"({"t":"SocksWs","c":[null,"Y"]})")});
  ASSERT_TRUE(app.ok());
  std::filesystem::create_symlink(real, path());
  EXPECT_EQ(request(), (SocksWsPair{std::nullopt, "N"}));
  EXPECT_EQ(app.connections(), 0);
  EXPECT_EQ(store_.writes("2"), 0);
}

// A process of another user listening on the socket: its answer must not count.
TEST_F(SocksWsSettings, PeerOfAnotherUserIsIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as uid 65534";
  store_local(std::nullopt, "N");
  // Both strings are built before the fork, because allocating in the child could wait forever on
  // a lock held by another thread of the parent.
  const std::string socket_path = path();
  const std::string reply = framed(R"({"t":"SocksWs","c":[null,"Y"]})");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child drops its group before its user: once it is no longer root it may not change its
  // group.
  if (child == 0) {
    // Only system calls from here on: the parent has other threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0)
      ::_exit(3);
    ::alarm(10);
    // If no connection comes, the alarm set above kills the child after 10 seconds, so the
    // parent's waitpid cannot hang.
    const int conn = ::accept(fd, nullptr, nullptr);
    // Answer at once, without waiting for a request.
    (void)!::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    char buf[64];
    // Ends when the parent closes its side, and the child then exits with 0.
    while (::recv(conn, buf, sizeof buf, 0) > 0) {
    }
    ::_exit(0);
  }
  struct stat st {};
  // Waits for the child's bind to create the socket file, up to 500 times 10 ms, or about 5
  // seconds.
  for (int i = 0; i < 500 && ::stat(socket_path.c_str(), &st) != 0; ++i) ::usleep(10000);
  // Confirms that the other user owns the socket. If the file never appeared, st_uid is still 0
  // and the test stops here.
  ASSERT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(request(), (SocksWsPair{std::nullopt, "N"}));
  EXPECT_EQ(cfg::get_option("allow-websocket", store_.store()), "N");
  EXPECT_EQ(store_.writes("2"), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit codes 2 and 3 point to the setup step that failed in the child; death by signal means the
  // alarm ran out.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace libquorvane::ipc
