// Asks the product's main application, over its own IPC socket, for the proxy and the
// "allow-websocket" value it uses, so the NAT test goes the same way the application does.
// An answer is copied into the configuration store; without a usable one the store's own
// values come back. Only a peer running as root, as our user or as the console user counts,
// and only on a socket file that is not a link: anyone may create files in /tmp/<App>.
// Runs on the caller's runtime (the NAT-test thread's own); never logs, never fails.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "libs/zel_common/src/config/config.h"
#include "libs/zel_common/src/config/config_records.h"
#include "src/platform/platform.h"

namespace libquorvane::ipc {

// The proxy (none for a direct connection) and the "allow-websocket" text.
using SocksWsPair = std::pair<std::optional<zel_common::config::Socks5Server>, std::string>;

inline constexpr uint64_t kSocksWsConnectMs = 1000;
inline constexpr uint64_t kSocksWsReplyMs = 1000;

// The main application's socket /tmp/<App>/ipc, the process-wide store and platform.
boost::asio::awaitable<SocksWsPair> request_socks_ws_settings();

// Same against the socket at `path`, storing into `store`.
boost::asio::awaitable<SocksWsPair> request_socks_ws_settings_at(
    std::string path, zel_common::config::ConfigStore& store,
    const platform::Platform& platform);

// The store's own pair: (get_socks, get_option("allow-websocket")).
SocksWsPair local_socks_ws_settings(zel_common::config::ConfigStore& store);

}  // namespace libquorvane::ipc
