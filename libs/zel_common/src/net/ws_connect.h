// Opening the WebSocket variant of a ConnStream to a ws:// or wss:// URL: TCP (Nagle on, no
// proxy, no particular local address), TLS for wss:// with the chain and the host name
// verified against the system trust store, then the standard client handshake with no
// added header, subprotocol or extension. Beast does the protocol. An answer other than a
// 101 fails the connect once its header (8 KiB at most) is in; its body is not read.
// Writes no log.
// A coroutine on the caller's io_context; lookups run on a worker thread, and one that
// outlasts the deadline is left to end there (resolve_on_worker, tcp_tunnel.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <string>

#include "libs/zel_common/src/io_error.h"
#include "libs/zel_common/src/net/stream.h"
#include "libs/zel_common/src/platform/resolver.h"

namespace zel_common::websocket {

inline constexpr std::string_view kNoAddressText = "could not resolve to any address";

// Everything up to the end of the handshake runs under one deadline of ms from now ("deadline
// has elapsed"; 0 has passed already). The connection's sends are bounded by ms as well.
boost::asio::awaitable<tl::expected<ConnStream, IoError>> websocket_connect(
    std::string url, uint64_t ms, platform::Resolver& resolver = platform::Resolver::system());

}  // namespace zel_common::websocket
