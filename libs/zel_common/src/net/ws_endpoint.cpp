#include "libs/zel_common/src/net/ws_endpoint.h"

#include <cstdint>

#include "libs/zel_common/src/net/host_port.h"

namespace zel_common::websocket {

std::string check_ws(std::string_view endpoint, const ConnectSettings& settings) {
  if (settings.get_option("allow-websocket") != "Y") return std::string(endpoint);
  if (endpoint.empty()) return {};
  if (endpoint.starts_with("ws://") || endpoint.starts_with("wss://")) {
    return std::string(endpoint);
  }
  const auto split = split_host_port(endpoint);
  if (!split) return std::string(endpoint);
  const auto& [host, port] = *split;

  int64_t rendezvous_port = kDefaultRendezvousPort;
  if (const auto r = split_host_port(settings.get_rendezvous_server())) rendezvous_port = r->second;

  // 64-bit: a port near the top of the signed 32-bit range must not wrap.
  const int64_t p = port;
  int64_t ws_port = p + 2;
  const char* path = "/ws/relay";
  if (p == rendezvous_port) {
    path = "/ws/id";
  } else if (p == rendezvous_port - 1) {
    ws_port = p + 3;
    path = "/ws/id";
  }

  if (matches_ipv4_pattern(endpoint) || matches_ipv6_pattern(endpoint)) {
    return "ws://" + host + ":" + std::to_string(ws_port);
  }
  const std::string api = settings.get_option("api-server");
  const char* scheme = api.size() >= 5 && api.starts_with("https") ? "wss" : "ws";
  return std::string(scheme) + "://" + host + path;
}

}  // namespace zel_common::websocket
