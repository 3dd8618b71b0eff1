// The proxy path of outgoing connects: the proxy setting read into a ProxyEndpoint, and the
// pieces of the tunnel handshakes that can be shown as plain values (the CONNECT request,
// the target as the proxy is told it, the TLS name). The handshakes themselves (HTTP
// CONNECT over TCP or TLS, SOCKS5) run in proxy.cpp and are reached through tcp_connect.h.
// Log lines (target zel_common::proxy) never carry the proxy text, a user name or a
// password. Pure values here; the resolving calls block the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "libs/zel_common/src/config/config_records.h"
#include "libs/zel_common/src/net/proxy_error.h"
#include "libs/zel_common/src/net/proxy_url.h"
#include "libs/zel_common/src/net/stream.h"
#include "libs/zel_common/src/net/tcp.h"
#include "libs/zel_common/src/platform/resolver.h"

namespace zel_common::proxy {

inline constexpr const char* kLogTarget = "zel_common::proxy";
inline constexpr uint16_t kDefaultSocks5Port = 1080;

struct ProxyAuth {
  std::string username;
  std::string password;
  bool operator==(const ProxyAuth&) const = default;
};

enum class ProxyKind { Http, Https, Socks5 };

struct ProxyScheme {
  ProxyKind kind = ProxyKind::Http;
  // Http, Https: the URL's host, with ":" and the port when the URL carries one.
  std::string host;
  // Socks5: the proxy's address, resolved when the setting is read.
  SocketAddr address;
  std::optional<ProxyAuth> auth;
};

struct ProxyEndpoint {
  ProxyScheme scheme;
  // Bounds the connect to the proxy and, separately, the tunnel handshake.
  uint64_t timeout_ms = 0;
};

// A URL with a host; UrlParseScheme when the parser refuses the text, UrlBadScheme (the
// text after its last "@") when it has no host.
tl::expected<ProxyUrl, ProxyConnectError> parse_proxy_url(std::string_view text);

// The setting as an endpoint. A text the parser refuses is tried once more as
// "socks5://" + text. A SOCKS5 host name is resolved here, blocking.
tl::expected<ProxyEndpoint, ProxyConnectError> proxy_from_url(std::string_view proxy,
                                                              uint64_t timeout_ms,
                                                              platform::Resolver& resolver);

// Replaces any credentials the scheme holds.
void set_proxy_auth(ProxyScheme& scheme, std::string_view username, std::string_view password);

// The proxy's address; logs "Resolving socket address". Blocks for Http and Https.
tl::expected<SocketAddr, ProxyConnectError> proxy_socket_addr(const ProxyEndpoint& endpoint,
                                                              platform::Resolver& resolver);

// "name:port" (port 0 to 65535, an optional "+"; else default_port) resolved, first answer.
// A bracketed IPv6 literal is read with or without a port.
tl::expected<SocketAddr, ProxyConnectError> resolve_host_port(std::string_view host,
                                                              uint16_t default_port,
                                                              platform::Resolver& resolver);

// The name sent and verified in the TLS handshake with an Https proxy: its host without the
// port (an IPv6 literal without brackets).
std::string proxy_tls_name(const ProxyScheme& scheme);

// The CONNECT target as host text and port: "192.0.2.9", "[2001:db8::7]" or the name.
tl::expected<std::pair<std::string, uint16_t>, ProxyConnectError> connect_target_host_port(
    std::string_view target);

// "CONNECT host:port HTTP/1.1", Host and, with credentials, Proxy-Authorization.
std::string http_connect_request(const ProxyScheme& scheme, std::string_view host, uint16_t port);

// Base64 of "username:password".
std::string proxy_basic_credentials(const ProxyAuth& auth);

// The tunnel to `target` through the proxy of `settings` (as get_socks gives them), framed.
// Credentials of the settings replace the URL's when both of theirs are non-empty. The
// connect to the proxy and the handshake each have timeout_ms ("deadline has elapsed");
// the lookups have no limit. Runs on the caller's io_context.
boost::asio::awaitable<tl::expected<ConnStream, IoError>> connect_via_proxy(
    std::string target, std::optional<SocketAddr> local, config::Socks5Server settings,
    uint64_t timeout_ms, platform::Resolver& resolver = platform::Resolver::system());

}  // namespace zel_common::proxy
