#include "libs/zel_common/src/net/ws_connect.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <memory>

#include "libs/zel_common/src/net/host_port.h"
#include "libs/zel_common/src/net/stream_internal.h"
#include "libs/zel_common/src/net/tcp_tunnel.h"
#include "libs/zel_common/src/time_limit.h"

namespace zel_common::websocket {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using Tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

IoError other(std::string text) { return IoError::make(IoErrorKind::Other, text); }

struct WsUrl {
  bool tls = false;
  std::string host;         // without brackets: what is resolved and verified
  uint16_t port = 0;
  std::string host_header;  // the authority without user information
  std::string target;       // path and query
};

tl::expected<WsUrl, IoError> parse_ws_url(const std::string& text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return tl::unexpected(other("URL error: " + parsed.error().message()));
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) {
    return tl::unexpected(other("URL error: No host name in the URL"));
  }
  WsUrl out;
  const std::string scheme(u.scheme());
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return tl::unexpected(other("URL error: Unsupported URL scheme"));
  }
  out.port = out.tls ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    const auto port = parse_u16(std::string_view(u.port().data(), u.port().size()));
    if (!port) return tl::unexpected(other("URL error: invalid port"));
    out.port = *port;
  }
  out.host = u.host_type() == boost::urls::host_type::ipv6 ? u.host_ipv6_address().to_string()
                                                           : std::string(u.host());
  out.host_header = std::string(u.encoded_host_and_port());
  out.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  return out;
}

// The TLS client stream and its context, boxed for the connection.
class TlsWsStream final : public stream_internal::WsMessageStream {
 public:
  using Inner = stream_internal::BoxedWsStream<asio::ssl::stream<Tcp::socket>>;
  TlsWsStream(std::unique_ptr<asio::ssl::context> context, std::unique_ptr<Inner> inner)
      : context_(std::move(context)), inner_(std::move(inner)) {}
  asio::awaitable<ErrorCode> read(beast::flat_buffer& buffer, bool& text) override {
    co_return co_await inner_->read(buffer, text);
  }
  asio::awaitable<ErrorCode> write_binary(std::span<const uint8_t> payload) override {
    co_return co_await inner_->write_binary(payload);
  }

 private:
  std::unique_ptr<asio::ssl::context> context_;  // outlives the stream made from it
  std::unique_ptr<Inner> inner_;
};

asio::awaitable<tl::expected<Tcp::socket, IoError>> connect_any(const WsUrl& url,
                                                                platform::Resolver& resolver) {
  std::vector<SocketAddr> addrs;
  const std::string literal = url.host.find(':') != std::string::npos
                                  ? "[" + url.host + "]:" + std::to_string(url.port)
                                  : url.host + ":" + std::to_string(url.port);
  if (auto addr = SocketAddr::parse(literal)) {
    addrs.push_back(*addr);
  } else {
    auto found = co_await tunnel::resolve_on_worker(resolver, url.host, url.port);
    if (!found) co_return tl::unexpected(found.error());
    addrs = std::move(*found);
  }
  if (addrs.empty()) co_return tl::unexpected(other(std::string(kNoAddressText)));
  IoError last;
  for (const SocketAddr& addr : addrs) {
    Tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(stream_internal::to_endpoint(addr), kAwait);
    if (!ec) co_return std::move(socket);
    last = IoError::os(ec);
  }
  co_return tl::unexpected(last);
}

IoError handshake_error(const ErrorCode& ec, const ws::response_type& res) {
  if (ec == ws::error::upgrade_declined && res.result_int() != 0) {
    return other(fmt::format("HTTP error: {} {}", res.result_int(), std::string(res.reason())));
  }
  return other("WebSocket protocol error: " + ec.message());
}

template <typename NextLayer>
asio::awaitable<tl::expected<SocketAddr, IoError>> handshake(ws::stream<NextLayer>& s,
                                                             const WsUrl& url) {
  ws::response_type res;
  auto [ec] = co_await s.async_handshake(res, url.host_header, url.target, kAwait);
  if (ec) co_return tl::unexpected(handshake_error(ec, res));
  ErrorCode lec;
  const auto local = beast::get_lowest_layer(s).local_endpoint(lec);
  if (lec) co_return tl::unexpected(IoError::os(lec));
  co_return stream_internal::from_endpoint(local);
}

asio::awaitable<tl::expected<ConnStream, IoError>> open(WsUrl url, uint64_t ms,
                                                        platform::Resolver& resolver) {
  auto socket = co_await connect_any(url, resolver);
  if (!socket) co_return tl::unexpected(socket.error());
  if (!url.tls) {
    ws::stream<Tcp::socket> s(std::move(*socket));
    auto local = co_await handshake(s, url);
    if (!local) co_return tl::unexpected(local.error());
    co_return ConnStream(stream_internal::make_ws_framed_conn(std::move(s), *local, ms));
  }

  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  ErrorCode ec;
  context->set_default_verify_paths(ec);
  if (ec) co_return tl::unexpected(other("TLS error: " + ec.message()));
  context->set_verify_mode(asio::ssl::verify_peer);
  ws::stream<asio::ssl::stream<Tcp::socket>> s(std::move(*socket), *context);
  SSL* ssl = s.next_layer().native_handle();
  if (!tunnel::set_tls_peer_name(ssl, url.host)) {
    co_return tl::unexpected(other("TLS error: cannot set the server name"));
  }
  auto [tls_ec] = co_await s.next_layer().async_handshake(asio::ssl::stream_base::client, kAwait);
  if (tls_ec) co_return tl::unexpected(other("TLS error: " + tunnel::tls_error_text(tls_ec, ssl)));
  auto local = co_await handshake(s, url);
  if (!local) co_return tl::unexpected(local.error());
  auto inner = std::make_unique<TlsWsStream::Inner>(std::move(s));
  co_return ConnStream(stream_internal::make_ws_framed_conn(
      std::make_unique<TlsWsStream>(std::move(context), std::move(inner)), *local, ms));
}

}  // namespace

asio::awaitable<tl::expected<ConnStream, IoError>> websocket_connect(std::string url, uint64_t ms,
                                                                     platform::Resolver& resolver) {
  auto parsed = parse_ws_url(url);
  if (!parsed) co_return tl::unexpected(parsed.error());
  co_return co_await timeout_at(deadline_after_ms(ms), open(std::move(*parsed), ms, resolver));
}

}  // namespace zel_common::websocket
