// The rewrite of a rendezvous endpoint into a WebSocket URL when the option
// "allow-websocket" is "Y": the port layout around the rendezvous port R maps R and R - 1
// to R + 2 with the path "/ws/id" and any other port P to P + 2 with "/ws/relay". IP
// endpoints get the port and no path, host names the path and no port. Options are read on
// every call; any thread.
#pragma once

#include <string>
#include <string_view>

#include "libs/zel_common/src/net/connect_settings.h"

namespace zel_common::websocket {

// The endpoint unchanged, empty text for an empty endpoint, or a "ws://" or "wss://" URL.
std::string check_ws(std::string_view endpoint, const ConnectSettings& settings);

}  // namespace zel_common::websocket
