// The rendezvous latency test: opens a connection to every configured rendezvous server at
// once, records each connect time (or -1) through update_latency, which makes the fastest
// server the stored one, and empties the latency table when all are done. Only with two or
// more servers: with one there is nothing to choose.
//
// Each test runs on a thread of its own with its own single-threaded runtime; several may
// run side by side. The server tasks interleave on that thread; the store and the latency
// table are reached through their own locks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "libs/zel_common/src/config/rendezvous_servers.h"
#include "libs/zel_common/src/io_error.h"
#include "libs/zel_common/src/net/connect_settings.h"

namespace libquorvane::common {

inline constexpr uint64_t kLatencyConnectMs = 18000;

// Opens a connection to the target within ms and drops it at once.
using LatencyConnector =
    std::function<boost::asio::awaitable<tl::expected<void, zel_common::IoError>>(
        std::string target, uint64_t ms)>;

struct LatencyTestContext {
  zel_common::config::RendezvousServers* servers;
  LatencyConnector connect;
};
// Over RendezvousServers::global() and connect_tcp.
LatencyTestContext& latency_test_context();
// connect_tcp with these settings, the connection dropped at once.
LatencyConnector default_latency_connector(
    zel_common::ConnectSettings settings = zel_common::ConnectSettings::system());

// The body of the test thread.
void test_rendezvous_server();
void test_rendezvous_server(LatencyTestContext& context);
boost::asio::awaitable<void> test_rendezvous_server_async(LatencyTestContext& context);
// Measures one server and reports it under the text from the list (without an added port).
boost::asio::awaitable<void> test_server_latency(LatencyTestContext& context,
                                                 std::string server);

}  // namespace libquorvane::common
