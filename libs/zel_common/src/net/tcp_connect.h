// Opening the message connection to a rendezvous server from an address text: over
// WebSocket when the endpoint rewrite yields a ws:// or wss:// URL, else over TCP, through
// the configured proxy when there is one, else directly. Also the default-port completion
// of server addresses (host_port.h). The settings and the resolver are read on every call.
//
// Every operation is a coroutine on the caller's io_context; name lookups of the direct path
// run on a worker thread meanwhile. The direct path and the WebSocket hand-off write no log.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "libs/zel_common/src/io_error.h"
#include "libs/zel_common/src/net/connect_settings.h"
#include "libs/zel_common/src/net/host_port.h"
#include "libs/zel_common/src/net/stream.h"
#include "libs/zel_common/src/net/tcp.h"

namespace zel_common {

// WebSocket (check_ws gave a ws:// or wss:// URL) or connect_tcp_from without a local
// address. `ms` bounds each connect attempt.
boost::asio::awaitable<tl::expected<ConnStream, IoError>> connect_tcp(
    std::string target, uint64_t ms, ConnectSettings settings = ConnectSettings::system());

// Through the proxy get_socks gives, when it gives one (never directly then), else
// tcp_framed_connect. The result is always the TCP variant.
boost::asio::awaitable<tl::expected<ConnStream, IoError>> connect_tcp_from(
    std::string target, std::optional<SocketAddr> local, uint64_t ms,
    ConnectSettings settings = ConnectSettings::system());

// The direct path. A socket address text is used without a lookup; any other text is split
// at its last ":" and resolved. Every address is tried in turn, each with a fresh socket
// bound to `local` (or the unspecified address of its family) and its own limit of ms.
// "Failed to connect to <target>" when none connects; the resolver's error when the lookup
// fails; the system's error when the local address of a connection cannot be read.
boost::asio::awaitable<tl::expected<TcpFramedConn, IoError>> tcp_framed_connect(
    std::string target, std::optional<SocketAddr> local, uint64_t ms,
    platform::Resolver& resolver = platform::Resolver::system());

}  // namespace zel_common
