// Internal to the connect modules and their tests: what the direct and proxy paths produce
// before it becomes a TcpFramedConn (tunnel_conn), as Asio objects. For .cpp files only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/zel_common/src/config/config_records.h"
#include "libs/zel_common/src/io_error.h"
#include "libs/zel_common/src/net/lookup_pool.h"
#include "libs/zel_common/src/net/stream.h"
#include "libs/zel_common/src/net/tcp.h"
#include "libs/zel_common/src/platform/resolver.h"

namespace zel_common::tunnel {

using Tcp = boost::asio::ip::tcp;

// A TLS client stream and the context it was made from, kept together.
struct TlsStream {
  explicit TlsStream(Tcp::socket socket);
  boost::asio::ssl::context context;
  boost::asio::ssl::stream<Tcp::socket> stream;
};

struct TcpTunnel {
  std::variant<Tcp::socket, std::unique_ptr<TlsStream>> stream;
  // Bytes the proxy sent after its reply: the first bytes of the tunnel.
  std::string leftover;
  SocketAddr local_addr;
};

// The framed connection over the tunnel, with the leftover bytes as the start of its input.
TcpFramedConn tunnel_conn(TcpTunnel tunnel);

// The resolver's answer, looked up on a thread of `pool` while the caller's runtime goes on;
// lookups run side by side there (lookup_pool.h). The caller waits for the answer or for
// its own cancellation (a deadline around it), whichever comes first, also when the pool
// is at its cap: no cancellation reaches the pool thread, whose lookup cannot be
// interrupted. A lookup whose caller has gone is not started when it has not been yet, and
// its late answer is dropped on the pool thread. The caller's executor runs one handler at
// a time (a runtime of one thread, or a strand); the resolver outlives the lookup, which
// may go on after the caller stopped waiting. Cancelled: "Operation canceled".
boost::asio::awaitable<tl::expected<std::vector<SocketAddr>, IoError>> resolve_on_worker(
    platform::Resolver& resolver, std::string host, uint16_t port,
    LookupPool& pool = LookupPool::shared());

// TLS verification of the peer's chain against the system trust store and of `name`: a
// host name (also sent as SNI) or an IP address (no SNI). False when OpenSSL refuses it.
bool set_tls_peer_name(SSL* ssl, const std::string& name);
// An OpenSSL error as text, with the verification result when that failed.
std::string tls_error_text(const boost::system::error_code& ec, SSL* ssl);

// The proxy path: settings as get_socks gives them.
boost::asio::awaitable<tl::expected<TcpTunnel, IoError>> connect_via_proxy(
    std::string target, std::optional<SocketAddr> local, config::Socks5Server settings,
    uint64_t timeout_ms, platform::Resolver& resolver);

// The direct path: every resolved address in turn, each with its own socket and limit.
boost::asio::awaitable<tl::expected<TcpTunnel, IoError>> connect_direct(
    std::string target, std::optional<SocketAddr> local, uint64_t ms,
    platform::Resolver& resolver);

struct SocketFailure {
  IoError error;
  // The connection stood and its local address could not be read back.
  bool connected = false;
};

// Opens a new_socket bound to `local` (or the unspecified address of the peer's family) and
// connects it within ms; TCP_NODELAY set, local address read back.
boost::asio::awaitable<tl::expected<TcpTunnel, SocketFailure>> connect_socket(
    SocketAddr peer, std::optional<SocketAddr> local, uint64_t ms);

}  // namespace zel_common::tunnel
