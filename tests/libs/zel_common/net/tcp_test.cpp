#include "libs/zel_common/src/net/tcp.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace zel_common {
namespace {

TEST(SocketAddr, ParseAndPrint) {
  struct Case {
    const char* text;
    bool ok;
    bool v6;
    uint16_t port;
    const char* printed;
  };
  const Case kCases[] = {
      {"127.0.0.1:80", true, false, 80, "127.0.0.1:80"},
      {"0.0.0.0:0", true, false, 0, "0.0.0.0:0"},
      {"[::1]:21116", true, true, 21116, "[::1]:21116"},
      {"[2001:db8::1]:65535", true, true, 65535, "[2001:db8::1]:65535"},
      {"127.0.0.1", false, false, 0, ""},
      {"127.0.0.1:65536", false, false, 0, ""},
      {"127.0.0.1:-1", false, false, 0, ""},
      {"127.0.0.1:", false, false, 0, ""},
      {"[::1]", false, false, 0, ""},
      {"::1:80", false, false, 0, ""},
      {"host:80", false, false, 0, ""},
      {"[::1]:8x", false, false, 0, ""},
      {"", false, false, 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto a = SocketAddr::parse(c.text);
    ASSERT_EQ(a.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a->is_v6(), c.v6);
    EXPECT_EQ(a->port(), c.port);
    EXPECT_EQ(a->to_string(), c.printed);
    EXPECT_EQ(SocketAddr::parse(a->to_string()), a);
  }
}

struct BoundCase {
  const char* name;
  SocketAddr addr;
  int family;
};

TEST(NewSocket, BindsCloseOnExecNonBlocking) {
  const BoundCase kCases[] = {
      {"any v4", SocketAddr::unspecified(false), AF_INET},
      {"any v6", SocketAddr::unspecified(true), AF_INET6},
      {"loopback v4", *SocketAddr::parse("127.0.0.1:0"), AF_INET},
      {"loopback v6", *SocketAddr::parse("[::1]:0"), AF_INET6},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto fd = new_socket(c.addr);
    ASSERT_TRUE(fd) << fd.error().text;
    EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
    auto local = socket_local_addr(fd->get());
    ASSERT_TRUE(local);
    EXPECT_EQ(local->is_v6(), c.family == AF_INET6);
    EXPECT_NE(local->port(), 0);  // chosen by the system
    int type = 0;
    socklen_t len = sizeof type;
    ASSERT_EQ(::getsockopt(fd->get(), SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_STREAM);
  }
}

TEST(NewSocket, RebindsTheLocalEndOfAConnectionJustClosed) {
  // A listener and a connection from a socket of ours.
  auto listener = new_socket(*SocketAddr::parse("127.0.0.1:0"));
  ASSERT_TRUE(listener);
  ASSERT_EQ(::listen(listener->get(), 4), 0);
  const SocketAddr server = *socket_local_addr(listener->get());

  auto client = new_socket(*SocketAddr::parse("127.0.0.1:0"));
  ASSERT_TRUE(client);
  const SocketAddr local = *socket_local_addr(client->get());
  int rc = ::connect(client->get(), server.raw(), server.raw_len());
  ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
  OwnedFd accepted(::accept(listener->get(), nullptr, nullptr));
  ASSERT_TRUE(accepted.valid());
  client->reset();  // the side that closes first keeps TIME_WAIT

  auto again = new_socket(local);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(*socket_local_addr(again->get()), local);
}

TEST(NewSocket, ReportsTheSystemErrorOfABindThatFails) {
  // 192.0.2.1 (documentation range) is not an address of this machine.
  auto fd = new_socket(*SocketAddr::parse("192.0.2.1:0"));
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().kind, IoErrorKind::Os);
  EXPECT_EQ(fd.error().code.value(), EADDRNOTAVAIL);
}

}  // namespace
}  // namespace zel_common
