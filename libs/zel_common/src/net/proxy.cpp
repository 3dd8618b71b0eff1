#include "libs/zel_common/src/net/proxy.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include "libs/zel_common/src/logger.h"
#include "libs/zel_common/src/net/host_port.h"
#include "libs/zel_common/src/net/http_connect_reply.h"
#include "libs/zel_common/src/net/socks5.h"
#include "libs/zel_common/src/net/stream_internal.h"
#include "libs/zel_common/src/net/tcp_tunnel.h"
#include "libs/zel_common/src/time_limit.h"

namespace zel_common::proxy {

namespace asio = boost::asio;
using tunnel::TcpTunnel;
using tunnel::TlsStream;
using Unexpected = tl::unexpected<ProxyConnectError>;

namespace {

constexpr size_t kBufferSize = 8192;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::optional<SocketAddr> ip_literal(std::string_view host, uint16_t port) {
  std::string_view ip = host;
  if (ip.starts_with("[") && ip.ends_with("]")) ip = ip.substr(1, ip.size() - 2);
  if (ip.find(':') != std::string_view::npos) {
    return SocketAddr::parse("[" + std::string(ip) + "]:" + std::to_string(port));
  }
  return SocketAddr::parse(std::string(ip) + ":" + std::to_string(port));
}

}  // namespace

tl::expected<ProxyUrl, ProxyConnectError> parse_proxy_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return Unexpected(ProxyConnectError::url_parse(url.error()));
  if (!url->host) {
    std::string shown = url->serialized;
    if (const size_t at = shown.rfind('@'); at != std::string::npos) shown.erase(0, at + 1);
    return Unexpected(ProxyConnectError::url_bad_scheme(std::move(shown)));
  }
  return std::move(*url);
}

tl::expected<ProxyEndpoint, ProxyConnectError> proxy_from_url(std::string_view proxy,
                                                              uint64_t timeout_ms,
                                                              platform::Resolver& resolver) {
  auto url = parse_proxy_url(proxy);
  if (!url && url.error().kind == ProxyErrorKind::UrlParseScheme) {
    url = parse_proxy_url("socks5://" + std::string(proxy));
  }
  if (!url) return Unexpected(url.error());

  ProxyEndpoint endpoint;
  endpoint.timeout_ms = timeout_ms;
  ProxyScheme& scheme = endpoint.scheme;
  const std::string& host = *url->host;
  if (url->scheme == "http" || url->scheme == "https") {
    scheme.kind = url->scheme == "http" ? ProxyKind::Http : ProxyKind::Https;
    scheme.host = url->port ? host + ":" + std::to_string(*url->port) : host;
  } else if (url->scheme == "socks5") {
    scheme.kind = ProxyKind::Socks5;
    const uint16_t port = url->port.value_or(kDefaultSocks5Port);
    if (auto ip = ip_literal(host, port)) {
      scheme.address = *ip;
    } else {
      auto found = resolver.resolve(host, port);
      if (!found) return Unexpected(ProxyConnectError::io_error(found.error()));
      if (found->empty()) return Unexpected(ProxyConnectError::url_parse(url_error::kEmptyHost));
      scheme.address = found->front();
    }
  } else {
    return Unexpected(ProxyConnectError::url_bad_scheme(url->scheme));
  }
  if (url->password) set_proxy_auth(scheme, url->username, *url->password);
  return endpoint;
}

void set_proxy_auth(ProxyScheme& scheme, std::string_view username, std::string_view password) {
  scheme.auth = ProxyAuth{std::string(username), std::string(password)};
}

tl::expected<SocketAddr, ProxyConnectError> proxy_socket_addr(const ProxyEndpoint& endpoint,
                                                              platform::Resolver& resolver) {
  LOG_INFO(kLogTarget, "Resolving socket address");
  switch (endpoint.scheme.kind) {
    case ProxyKind::Http: return resolve_host_port(endpoint.scheme.host, 80, resolver);
    case ProxyKind::Https: return resolve_host_port(endpoint.scheme.host, 443, resolver);
    case ProxyKind::Socks5: return endpoint.scheme.address;
  }
  return endpoint.scheme.address;
}

namespace {

// Host and port text of "name:port", "[v6]:port" or "[v6]"; the port text may be absent.
std::pair<std::string_view, std::optional<std::string_view>> split_proxy_host(
    std::string_view text) {
  if (text.starts_with("[")) {
    const size_t close = text.find(']');
    if (close != std::string_view::npos) {
      const std::string_view host = text.substr(1, close - 1);
      const std::string_view rest = text.substr(close + 1);
      if (rest.starts_with(":")) return {host, rest.substr(1)};
      return {host, std::nullopt};
    }
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

tl::expected<SocketAddr, ProxyConnectError> resolve_host_port(std::string_view host,
                                                              uint16_t default_port,
                                                              platform::Resolver& resolver) {
  const auto [name, port_text] = split_proxy_host(host);
  uint16_t port = default_port;
  if (port_text) {
    if (const auto p = parse_u16(*port_text)) port = *p;
  }
  auto found = resolver.resolve(std::string(name), port);
  if (!found) return Unexpected(ProxyConnectError::io_error(found.error()));
  if (found->empty()) return Unexpected(ProxyConnectError::resolution_failed(std::string(host)));
  return found->front();
}

std::string proxy_tls_name(const ProxyScheme& scheme) {
  return std::string(split_proxy_host(scheme.host).first);
}

tl::expected<std::pair<std::string, uint16_t>, ProxyConnectError> connect_target_host_port(
    std::string_view target) {
  auto t = socks5::parse_target(target);
  if (!t) return Unexpected(ProxyConnectError::target_parse(t.error().text));
  return std::pair{socks5::target_host(*t), socks5::target_port(*t)};
}

std::string proxy_basic_credentials(const ProxyAuth& auth) {
  const std::string plain = auth.username + ":" + auth.password;
  std::string out(sodium_base64_encoded_len(plain.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(plain.data()),
                    plain.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string http_connect_request(const ProxyScheme& scheme, std::string_view host, uint16_t port) {
  std::string out = fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: {}:{}\r\n", host, port, host, port);
  if (scheme.auth) {
    out += fmt::format("Proxy-Authorization: Basic {}\r\n", proxy_basic_credentials(*scheme.auth));
  }
  out += "\r\n";
  return out;
}

namespace {

// ---- The tunnel handshakes ----

template <typename Stream>
asio::awaitable<tl::expected<void, IoError>> write_all(Stream& stream, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), kAwait);
  if (ec) co_return tl::unexpected(IoError::os(ec));
  co_return tl::expected<void, IoError>{};
}

// Sends the CONNECT request and reads the reply; what followed the reply is the tunnel's.
template <typename Stream>
asio::awaitable<tl::expected<std::string, ProxyConnectError>> http_tunnel(
    Stream& stream, const ProxyScheme& scheme, const std::string& target) {
  const auto host_port = connect_target_host_port(target);
  if (!host_port) co_return Unexpected(host_port.error());
  const std::string request = http_connect_request(scheme, host_port->first, host_port->second);
  if (auto w = co_await write_all(stream, request); !w) {
    co_return Unexpected(ProxyConnectError::io_error(w.error()));
  }
  ConnectReplyReader reader;
  std::array<char, kBufferSize> buf;
  while (true) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), kAwait);
    if (ec == asio::error::eof || (ec == asio::ssl::error::stream_truncated) || (!ec && n == 0)) {
      co_return Unexpected(reader.end_of_stream());
    }
    if (ec) co_return Unexpected(ProxyConnectError::io_error(IoError::os(ec)));
    const std::string_view got(buf.data(), n);
    auto step = reader.feed(got);
    if (!step) co_return Unexpected(step.error());
    if (step->done) {
      if (auto ok = check_connect_reply(reader.text()); !ok) co_return Unexpected(ok.error());
      co_return std::string(got.substr(step->consumed));
    }
  }
}

asio::awaitable<tl::expected<std::string, IoError>> read_exact(tunnel::Tcp::socket& socket,
                                                              size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(socket, asio::buffer(out), kAwait);
  if (ec == asio::error::eof) {
    co_return tl::unexpected(IoError::make(IoErrorKind::Other, "unexpected end of file"));
  }
  if (ec) co_return tl::unexpected(IoError::os(ec));
  co_return out;
}

asio::awaitable<tl::expected<void, IoError>> socks5_tunnel(tunnel::Tcp::socket& socket,
                                                           const std::optional<ProxyAuth>& auth,
                                                           const std::string& target_text) {
  using R = tl::expected<void, IoError>;
  const auto target = socks5::parse_target(target_text);
  if (!target) co_return tl::unexpected(target.error());
  if (auth) {
    if (auto ok = socks5::check_auth_values(auth->username, auth->password); !ok) {
      co_return tl::unexpected(ok.error());
    }
  }
  if (auto w = co_await write_all(socket, socks5::greeting(auth.has_value())); !w) co_return w;
  auto choice = co_await read_exact(socket, 2);
  if (!choice) co_return tl::unexpected(choice.error());
  const auto method = socks5::check_method_reply(*choice, auth.has_value());
  if (!method) co_return tl::unexpected(method.error());
  if (*method == socks5::kMethodPassword) {
    const std::string request = socks5::password_request(auth->username, auth->password);
    if (auto w = co_await write_all(socket, request); !w) co_return w;
    auto status = co_await read_exact(socket, 2);
    if (!status) co_return tl::unexpected(status.error());
    if (auto ok = socks5::check_password_reply(*status); !ok) co_return ok;
  }
  if (auto w = co_await write_all(socket, socks5::connect_request(*target)); !w) co_return w;
  std::string reply;
  while (true) {
    const auto need = socks5::connect_reply_length(reply);
    if (!need) co_return tl::unexpected(need.error());
    if (*need == reply.size()) co_return R{};
    auto more = co_await read_exact(socket, *need - reply.size());
    if (!more) co_return tl::unexpected(more.error());
    reply += *more;
  }
}

// TLS to the proxy, verified as tunnel::set_tls_peer_name says.
asio::awaitable<tl::expected<void, ProxyConnectError>> tls_handshake(TlsStream& tls,
                                                                      const std::string& name) {
  SSL* ssl = tls.stream.native_handle();
  if (!tunnel::set_tls_peer_name(ssl, name)) {
    const char* reason = ERR_reason_error_string(ERR_get_error());
    co_return Unexpected(ProxyConnectError::tls(reason ? reason : "cannot set the server name"));
  }
  auto [ec] = co_await tls.stream.async_handshake(asio::ssl::stream_base::client, kAwait);
  if (ec) co_return Unexpected(ProxyConnectError::tls(tunnel::tls_error_text(ec, ssl)));
  co_return tl::expected<void, ProxyConnectError>{};
}

asio::awaitable<tl::expected<TcpTunnel, IoError>> run_handshake(TcpTunnel conn,
                                                                const ProxyScheme& scheme,
                                                                const std::string& target) {
  auto& socket = std::get<tunnel::Tcp::socket>(conn.stream);
  switch (scheme.kind) {
    case ProxyKind::Http: {
      auto leftover = co_await http_tunnel(socket, scheme, target);
      if (!leftover) co_return tl::unexpected(leftover.error().to_io_error());
      conn.leftover = std::move(*leftover);
      co_return std::move(conn);
    }
    case ProxyKind::Https: {
      std::unique_ptr<TlsStream> tls;
      try {
        tls = std::make_unique<TlsStream>(std::move(socket));
      } catch (const boost::system::system_error& e) {
        co_return tl::unexpected(ProxyConnectError::tls(e.code().message()).to_io_error());
      }
      if (auto ok = co_await tls_handshake(*tls, proxy_tls_name(scheme)); !ok) {
        co_return tl::unexpected(ok.error().to_io_error());
      }
      auto leftover = co_await http_tunnel(tls->stream, scheme, target);
      if (!leftover) co_return tl::unexpected(leftover.error().to_io_error());
      conn.leftover = std::move(*leftover);
      conn.stream = std::move(tls);
      co_return std::move(conn);
    }
    case ProxyKind::Socks5: {
      if (auto ok = co_await socks5_tunnel(socket, scheme.auth, target); !ok) {
        co_return tl::unexpected(ok.error());
      }
      co_return std::move(conn);
    }
  }
  co_return tl::unexpected(IoError::make(IoErrorKind::Other, "unknown proxy scheme"));
}

const char* variant_word(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::Http: return "http";
    case ProxyKind::Https: return "https";
    case ProxyKind::Socks5: return "socket5";
  }
  return "";
}

}  // namespace

asio::awaitable<tl::expected<ConnStream, IoError>> connect_via_proxy(
    std::string target, std::optional<SocketAddr> local, config::Socks5Server settings,
    uint64_t timeout_ms, platform::Resolver& resolver) {
  auto t = co_await tunnel::connect_via_proxy(std::move(target), local, std::move(settings),
                                              timeout_ms, resolver);
  if (!t) co_return tl::unexpected(t.error());
  co_return ConnStream(tunnel::tunnel_conn(std::move(*t)));
}

}  // namespace zel_common::proxy

namespace zel_common::tunnel {

namespace asio = boost::asio;

namespace {

// The TLS stream boxed with the context it was made from.
class TlsByteStream final : public stream_internal::ByteStream {
 public:
  explicit TlsByteStream(std::unique_ptr<TlsStream> tls) : tls_(std::move(tls)) {}
  asio::awaitable<std::pair<stream_internal::ErrorCode, size_t>> read_some(
      std::span<char> into) override {
    auto [ec, n] = co_await tls_->stream.async_read_some(asio::buffer(into.data(), into.size()),
                                                         asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
  }
  asio::awaitable<std::pair<stream_internal::ErrorCode, size_t>> write_some(
      std::span<const char> from) override {
    auto [ec, n] = co_await tls_->stream.async_write_some(asio::buffer(from.data(), from.size()),
                                                          asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
  }

 private:
  std::unique_ptr<TlsStream> tls_;
};

}  // namespace

bool set_tls_peer_name(SSL* ssl, const std::string& name) {
  if (SocketAddr::parse(name + ":0") || SocketAddr::parse("[" + name + "]:0")) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  }
  return SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
}

std::string tls_error_text(const boost::system::error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  if (ssl != nullptr) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(verify));
  }
  return text;
}

TcpFramedConn tunnel_conn(TcpTunnel t) {
  if (auto* socket = std::get_if<Tcp::socket>(&t.stream)) {
    return stream_internal::make_tcp_framed_conn(std::move(*socket), t.local_addr, t.leftover);
  }
  return stream_internal::make_tcp_framed_conn(
      std::make_unique<TlsByteStream>(std::move(std::get<std::unique_ptr<TlsStream>>(t.stream))),
      t.local_addr, t.leftover);
}

TlsStream::TlsStream(Tcp::socket socket)
    : context([] {
        boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
        ctx.set_default_verify_paths();
        ctx.set_verify_mode(boost::asio::ssl::verify_peer);
        return ctx;
      }()),
      stream(std::move(socket), context) {}

boost::asio::awaitable<tl::expected<TcpTunnel, IoError>> connect_via_proxy(
    std::string target, std::optional<SocketAddr> local, config::Socks5Server settings,
    uint64_t timeout_ms, platform::Resolver& resolver) {
  using namespace zel_common::proxy;
  auto endpoint = proxy_from_url(settings.proxy, timeout_ms, resolver);
  if (!endpoint) co_return tl::unexpected(endpoint.error().to_io_error());
  if (!settings.password.empty() && !settings.username.empty()) {
    set_proxy_auth(endpoint->scheme, settings.username, settings.password);
  }
  LOG_INFO(kLogTarget, "Connect to proxy server");
  const auto proxy_addr = proxy_socket_addr(*endpoint, resolver);
  if (!proxy_addr) co_return tl::unexpected(proxy_addr.error().to_io_error());

  auto conn = co_await connect_socket(*proxy_addr, local, timeout_ms);
  if (!conn) co_return tl::unexpected(conn.error().error);
  LOG_INFO(kLogTarget, "Connect to remote {} proxy server: {}",
           variant_word(endpoint->scheme.kind), *proxy_addr);

  co_return co_await timeout(timeout_ms,
                             run_handshake(std::move(*conn), endpoint->scheme, target));
}

}  // namespace zel_common::tunnel
