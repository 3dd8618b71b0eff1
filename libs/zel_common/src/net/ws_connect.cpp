#include "libs/zel_common/src/net/ws_connect.h"

#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <concepts>
#include <memory>
#include <optional>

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

// Beast's limit for the handshake answer's header, which ours repeats.
constexpr uint32_t kMaxAnswerHeader = 8192;

// The layer under the client's WebSocket stream. Beast's handshake reads the whole answer,
// body included (up to 8 MiB), before it looks at the status; this layer parses the
// answer's header beside it, from the bytes Beast reads. Once the header is complete and
// other than 101, or does not parse, every later read fails: a declined upgrade costs its
// header and what came with it in one read, never its body. After a 101 reads pass on.
// Used on the connection's runtime only, as the stream above it.
template <typename Next>
class UpgradeWatch {
 public:
  using executor_type = typename Next::executor_type;
  struct Declined {
    unsigned status = 0;
    std::string reason;
  };

  template <typename... Args>
  requires std::constructible_from<Next, Args...>
  explicit UpgradeWatch(Args&&... args) : next_(std::forward<Args>(args)...) {
    parser_->header_limit(kMaxAnswerHeader);
  }

  executor_type get_executor() { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  // The status line of an answer other than 101, once its header is in.
  const std::optional<Declined>& declined() const { return declined_; }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    if (!parser_ && !refusal_) return next_.async_read_some(buffers, std::forward<Token>(token));
    return asio::async_compose<Token, void(ErrorCode, size_t)>(ReadOp<MutableBuffers>{*this, buffers},
                                                                token, next_);
  }

 private:
  using Parser = beast::http::response_parser<beast::http::empty_body>;

  template <typename MutableBuffers>
  struct ReadOp {
    UpgradeWatch& watch;
    MutableBuffers buffers;
    bool started = false;

    template <typename Self>
    void operator()(Self& self, ErrorCode ec = {}, size_t n = 0) {
      if (!started) {
        started = true;
        if (!watch.refusal_) return watch.next_.async_read_some(buffers, std::move(self));
        // Not from inside the initiating call, which Beast's operations count on.
        return asio::post(watch.next_.get_executor(),
                          asio::append(std::move(self), watch.refusal_, size_t{0}));
      }
      if (!ec && watch.parser_) watch.look_at(beast::buffers_prefix(n, buffers));
      self.complete(ec, n);
    }
  };

  template <typename ConstBuffers>
  void look_at(const ConstBuffers& got) {
    seen_.commit(asio::buffer_copy(seen_.prepare(beast::buffer_bytes(got)), got));
    ErrorCode ec;
    seen_.consume(parser_->put(seen_.data(), ec));
    if (ec == beast::http::error::need_more) return;
    if (ec) {
      refusal_ = ec;  // Beast's parser fails on the same bytes
    } else if (parser_->get().result() != beast::http::status::switching_protocols) {
      declined_ = Declined{parser_->get().result_int(), std::string(parser_->get().reason())};
      refusal_ = ws::error::upgrade_declined;
    }
    parser_.reset();
    seen_ = beast::flat_buffer();
  }

  Next next_;
  std::unique_ptr<Parser> parser_ = std::make_unique<Parser>();  // while the header comes
  beast::flat_buffer seen_;  // what of it the parser has yet to take
  ErrorCode refusal_;        // once set, what every read fails with
  std::optional<Declined> declined_;
};

// Found by Beast through the stream type when it closes the connection.
template <typename Next, typename Handler>
void async_teardown(beast::role_type role, UpgradeWatch<Next>& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// The TLS client stream and its context, boxed for the connection.
class TlsWsStream final : public stream_internal::WsMessageStream {
 public:
  using Inner = stream_internal::BoxedWsStream<UpgradeWatch<asio::ssl::stream<Tcp::socket>>>;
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

IoError handshake_error(const ErrorCode& ec, unsigned status, std::string_view reason) {
  if (ec == ws::error::upgrade_declined && status != 0) {
    return other(fmt::format("HTTP error: {} {}", status, reason));
  }
  return other("WebSocket protocol error: " + ec.message());
}

template <typename NextLayer>
asio::awaitable<tl::expected<SocketAddr, IoError>> handshake(
    ws::stream<UpgradeWatch<NextLayer>>& s, const WsUrl& url) {
  ws::response_type res;
  auto [ec] = co_await s.async_handshake(res, url.host_header, url.target, kAwait);
  // A declined answer whose body was not read leaves `res` unset.
  if (ec && s.next_layer().declined()) {
    const auto& declined = *s.next_layer().declined();
    co_return tl::unexpected(handshake_error(ec, declined.status, declined.reason));
  }
  if (ec) co_return tl::unexpected(handshake_error(ec, res.result_int(), res.reason()));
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
    ws::stream<UpgradeWatch<Tcp::socket>> s(std::move(*socket));
    auto local = co_await handshake(s, url);
    if (!local) co_return tl::unexpected(local.error());
    co_return ConnStream(stream_internal::make_ws_framed_conn(std::move(s), *local, ms));
  }

  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  ErrorCode ec;
  context->set_default_verify_paths(ec);
  if (ec) co_return tl::unexpected(other("TLS error: " + ec.message()));
  context->set_verify_mode(asio::ssl::verify_peer);
  ws::stream<UpgradeWatch<asio::ssl::stream<Tcp::socket>>> s(std::move(*socket), *context);
  auto& tls = s.next_layer().next_layer();
  SSL* ssl = tls.native_handle();
  if (!tunnel::set_tls_peer_name(ssl, url.host)) {
    co_return tl::unexpected(other("TLS error: cannot set the server name"));
  }
  auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kAwait);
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
