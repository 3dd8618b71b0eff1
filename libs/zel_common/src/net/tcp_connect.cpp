#include "libs/zel_common/src/net/tcp_connect.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "libs/zel_common/src/net/proxy.h"
#include "libs/zel_common/src/net/tcp_tunnel.h"
#include "libs/zel_common/src/net/ws_connect.h"
#include "libs/zel_common/src/net/ws_endpoint.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/zel_common/src/net/host_port.h"
#include "libs/zel_common/src/time_limit.h"

namespace zel_common::tunnel {

namespace asio = boost::asio;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

using Addrs = tl::expected<std::vector<SocketAddr>, IoError>;

// What one lookup and the task waiting for it share. The task waits on a timer of its own,
// so its deadline or cancellation ends the wait at once, whatever the pool does; nothing of
// the task (its cancellation, its executor's work) reaches the pool. The pool thread hands
// the answer over and wakes the task through the task's executor while the task still
// waits; after that (the task took the answer, was cancelled or its frame was destroyed)
// the pool thread touches neither the task nor its executor and drops a late answer.
struct Lookup {
  std::mutex mutex;
  bool waiting = true;               // guarded by mutex
  std::optional<Addrs> answer;       // guarded by mutex
  asio::any_io_executor executor;    // the task's; guarded by mutex, reset when it stops waiting
  asio::steady_timer* wake = nullptr;  // the task's timer, used on its executor only
};

// Ends the task's wait under the lock, also when its frame is destroyed without resuming
// (a runtime dropped with the task suspended): from then on the pool thread leaves it alone.
struct StopWaiting {
  std::shared_ptr<Lookup> lookup;
  ~StopWaiting() {
    std::lock_guard lock(lookup->mutex);
    lookup->waiting = false;
    lookup->executor = {};
  }
};

// On a pool thread. A lookup whose task has gone before a thread was free is not run; the
// resolver's exceptions become its error, so none reaches the thread's top.
void run_lookup(const std::shared_ptr<Lookup>& lookup, platform::Resolver* resolver,
                const std::string& host, uint16_t port) {
  {
    std::lock_guard lock(lookup->mutex);
    if (!lookup->waiting) return;
  }
  std::optional<Addrs> answer;
  try {
    answer.emplace(resolver->resolve(host, port));
  } catch (const std::exception& e) {
    answer.emplace(tl::unexpected(IoError::make(IoErrorKind::Other, e.what())));
  } catch (...) {
    answer.emplace(tl::unexpected(IoError::make(IoErrorKind::Other, "name lookup failed")));
  }
  std::lock_guard lock(lookup->mutex);
  if (!lookup->waiting) return;  // the task has gone: the answer is dropped
  lookup->answer = std::move(answer);
  // The task's executor is alive: the task is suspended on it and clears it when it stops
  // waiting, under this lock. The wake runs there after the task's wait has begun, since
  // the executor runs one handler at a time and the task starts its wait in the handler
  // that posted the lookup; or it never runs, when the runtime is dropped first.
  try {
    asio::post(lookup->executor, [lookup] {
      std::lock_guard wake_lock(lookup->mutex);
      if (lookup->waiting) lookup->wake->cancel();
    });
  } catch (...) {
    // No memory for the wake: the task waits until its deadline, as for a lookup that hangs.
  }
}

}  // namespace

asio::awaitable<tl::expected<std::vector<SocketAddr>, IoError>> resolve_on_worker(
    platform::Resolver& resolver, std::string host, uint16_t port, LookupPool& pool) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  auto lookup = std::make_shared<Lookup>();
  lookup->executor = executor;
  lookup->wake = &timer;
  const StopWaiting stop{lookup};  // destroyed before the timer
  try {
    // Lookups block, so they run on the pool while this runtime serves its other tasks.
    pool.post([lookup, resolver = &resolver, host = std::move(host), port] {
      run_lookup(lookup, resolver, host, port);
    });
  } catch (const std::exception& e) {
    co_return tl::unexpected(IoError::make(IoErrorKind::Other, e.what()));
  }
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(lookup->mutex);
  lookup->waiting = false;
  lookup->executor = {};
  if (lookup->answer) co_return std::move(*lookup->answer);
  // Cancelled before the answer came (the caller's deadline, as a rule).
  co_return tl::unexpected(IoError::from_errno(ECANCELED));
}

namespace {

// A socket address text gives itself; anything else is split at its last ":" into a name
// and a port and goes to the resolver.
asio::awaitable<tl::expected<std::vector<SocketAddr>, IoError>> resolve_target(
    const std::string& target, platform::Resolver& resolver) {
  if (auto addr = SocketAddr::parse(target)) co_return std::vector<SocketAddr>{*addr};
  const size_t colon = target.rfind(':');
  const auto port = colon == std::string::npos ? std::nullopt
                                               : parse_u16(std::string_view(target).substr(colon + 1));
  if (!port) {
    co_return tl::unexpected(IoError::make(IoErrorKind::InvalidInput, "invalid socket address"));
  }
  co_return co_await resolve_on_worker(resolver, target.substr(0, colon), *port);
}

asio::awaitable<tl::expected<void, IoError>> connect_once(Tcp::socket& socket, Tcp::endpoint peer) {
  auto [ec] = co_await socket.async_connect(peer, kAwait);
  if (ec) co_return tl::unexpected(IoError::os(ec));
  co_return tl::expected<void, IoError>{};
}

Tcp::endpoint to_endpoint(const SocketAddr& addr) {
  Tcp::endpoint ep;
  std::memcpy(ep.data(), addr.raw(), addr.raw_len());
  ep.resize(addr.raw_len());
  return ep;
}

}  // namespace

asio::awaitable<tl::expected<TcpTunnel, SocketFailure>> connect_socket(
    SocketAddr peer, std::optional<SocketAddr> local, uint64_t ms) {
  using Fail = tl::unexpected<SocketFailure>;
  const SocketAddr bind_to = local.value_or(SocketAddr::unspecified(peer.is_v6()));
  auto fd = new_socket(bind_to);
  if (!fd) co_return Fail(SocketFailure{fd.error(), false});

  Tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.assign(bind_to.is_v6() ? Tcp::v6() : Tcp::v4(), fd->get(), ec);
  if (ec) co_return Fail(SocketFailure{IoError::os(ec), false});
  fd->release();

  auto connected = co_await timeout(ms, connect_once(socket, to_endpoint(peer)));
  if (!connected) co_return Fail(SocketFailure{connected.error(), false});

  socket.set_option(Tcp::no_delay(true), ec);  // a failure only costs latency
  auto local_addr = socket_local_addr(socket.native_handle());
  if (!local_addr) co_return Fail(SocketFailure{local_addr.error(), true});
  co_return TcpTunnel{std::move(socket), std::string(), *local_addr};
}

asio::awaitable<tl::expected<TcpTunnel, IoError>> connect_direct(std::string target,
                                                                 std::optional<SocketAddr> local,
                                                                 uint64_t ms,
                                                                 platform::Resolver& resolver) {
  auto addrs = co_await resolve_target(target, resolver);
  if (!addrs) co_return tl::unexpected(addrs.error());
  for (const SocketAddr& addr : *addrs) {
    auto conn = co_await connect_socket(addr, local, ms);
    if (conn) co_return std::move(*conn);
    if (conn.error().connected) co_return tl::unexpected(conn.error().error);
  }
  co_return tl::unexpected(
      IoError::make(IoErrorKind::Other, fmt::format("Failed to connect to {}", target)));
}

}  // namespace zel_common::tunnel

namespace zel_common {

boost::asio::awaitable<tl::expected<TcpFramedConn, IoError>> tcp_framed_connect(
    std::string target, std::optional<SocketAddr> local, uint64_t ms,
    platform::Resolver& resolver) {
  auto t = co_await tunnel::connect_direct(std::move(target), local, ms, resolver);
  if (!t) co_return tl::unexpected(t.error());
  co_return tunnel::tunnel_conn(std::move(*t));
}

boost::asio::awaitable<tl::expected<ConnStream, IoError>> connect_tcp_from(
    std::string target, std::optional<SocketAddr> local, uint64_t ms, ConnectSettings settings) {
  if (auto socks = settings.get_socks()) {
    co_return co_await proxy::connect_via_proxy(std::move(target), local, std::move(*socks), ms,
                                                *settings.resolver);
  }
  auto conn = co_await tcp_framed_connect(std::move(target), local, ms, *settings.resolver);
  if (!conn) co_return tl::unexpected(conn.error());
  co_return ConnStream(std::move(*conn));
}

boost::asio::awaitable<tl::expected<ConnStream, IoError>> connect_tcp(std::string target,
                                                                      uint64_t ms,
                                                                      ConnectSettings settings) {
  const std::string endpoint = websocket::check_ws(target, settings);
  if (endpoint.starts_with("ws://") || endpoint.starts_with("wss://")) {
    co_return co_await websocket::websocket_connect(endpoint, ms, *settings.resolver);
  }
  co_return co_await connect_tcp_from(std::move(target), std::nullopt, ms, std::move(settings));
}

}  // namespace zel_common
