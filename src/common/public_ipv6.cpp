/*
 * Looks for a public IPv6 address in two ways per attempt. test_public_ipv6 runs a private
 * io_context, on which get_public_ipv6 does the local lookup and then spawns query_stun_servers;
 * that races one query_stun_server per server, each doing its exchange in stun_binding. Both ways
 * end in store, so a STUN answer replaces the address found locally. The race and the task handle
 * have no lock and rely on one thread running their handlers; their timers are set never to expire
 * and serve as events fired by cancel().
 */
#include "src/common/public_ipv6.h"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <exception>
#include <variant>

#include "libs/zel_common/src/io_error.h"
#include "libs/zel_common/src/logger.h"

namespace libquorvane::common {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "libquorvane::common";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kMaxDatagram = 1500;

StunAddress from_endpoint(const udp::endpoint& e) {
  StunAddress a;
  if (e.address().is_v6()) {
    a.family = StunAddress::Family::V6;
    const auto bytes = e.address().to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), a.ip.begin());
  } else {
    const auto bytes = e.address().to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), a.ip.begin());
  }
  a.port = e.port();
  return a;
}

// Splits "host:port" or "[v6]:port"; no port gives an empty one, which the resolver refuses.
std::pair<std::string, std::string> split_server(std::string_view server) {
  if (!server.empty() && server.front() == '[') {
    const size_t close = server.find("]:");
    if (close != std::string_view::npos) {
      return {std::string(server.substr(1, close - 1)), std::string(server.substr(close + 2))};
    }
  }
  // The last colon splits, so an IPv6 literal needs brackets and a port: "[::1]:3478" gives "::1"
  // and "3478" above, while a bare "::1" is cut here into ":" and "1".
  const size_t colon = server.rfind(':');
  if (colon == std::string_view::npos) return {std::string(server), ""};
  return {std::string(server.substr(0, colon)), std::string(server.substr(colon + 1))};
}

// The system resolver's first IPv6 address for the server. Blocks the calling thread.
tl::expected<udp::endpoint, std::string> resolve_v6(const asio::any_io_executor& executor,
                                                    std::string_view server) {
  const auto [host, port] = split_server(server);
  udp::resolver resolver(executor);
  boost::system::error_code ec;
  const auto results = resolver.resolve(host, port, ec);
  if (ec) return tl::unexpected(ec.message());
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v6()) return entry.endpoint();
  }
  return tl::unexpected(fmt::format("Failed to resolve STUN ipv6 server address: {}", server));
}

// Port 0 lets the system choose. A failure shows only in ec, and the socket returned may then be
// closed or unbound, so callers test ec first.
udp::socket bind_v6_any(const asio::any_io_executor& executor, boost::system::error_code& ec) {
  udp::socket socket(executor);
  if (socket.open(udp::v6(), ec)) return socket;
  socket.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  return socket;
}

// One Binding exchange: the request goes out every `retransmit` until the server asked
// answers with our transaction id, or `limit` has passed. Datagrams from anyone else, or
// that carry another transaction, are dropped.
asio::awaitable<tl::expected<StunAddress, std::string>> stun_binding(
    udp::socket& socket, const udp::endpoint& server, const StunClientSettings& settings) {
  using Clock = std::chrono::steady_clock;
  StunTransactionId id{};
  randombytes_buf(id.data(), id.size());
  const auto request = encode_binding_request(id, settings.software);
  const auto deadline = Clock::now() + settings.limit;
  auto next_send = Clock::now();
  asio::steady_timer timer(socket.get_executor());
  std::array<uint8_t, kMaxDatagram> buf{};
  udp::endpoint from;

  for (;;) {
    const auto now = Clock::now();
    // Tested before sending, so with the default limit of 10000 ms and 1000 ms between requests at
    // most ten go out, at about 0, 1, ... 9 s, and none at 10 s.
    if (now >= deadline) co_return tl::unexpected(std::string(zel_common::kDeadlineElapsedText));
    if (now >= next_send) {
      auto [ec, sent] = co_await socket.async_send_to(asio::buffer(request), server, kTuple);
      if (ec) co_return tl::unexpected(ec.message());
      next_send = now + settings.retransmit;
    }
    // next_send moves only when a request goes out, so a stray datagram that restarts the loop
    // does not shift the schedule.
    timer.expires_at(std::min(next_send, deadline));
    auto got = co_await (socket.async_receive_from(asio::buffer(buf), from, kTuple) ||
                         timer.async_wait(kTuple));
    if (got.index() == 1) continue;  // time to repeat the request, or to give up
    auto [ec, n] = std::get<0>(got);
    if (ec) co_return tl::unexpected(ec.message());
    if (from != server) continue;
    auto message = decode_stun_message(std::span<const uint8_t>(buf.data(), n));
    if (!message || message->transaction_id != id) continue;
    if (message->type == kStunBindingError) {
      const auto code = message->error_code.value_or(StunErrorCode{});
      co_return tl::unexpected(fmt::format("STUN error response {} {}", code.code, code.reason));
    }
    if (message->type != kStunBindingSuccess) continue;
    if (!message->unknown_required.empty()) {
      co_return tl::unexpected(std::string("STUN answer with an unknown required attribute"));
    }
    const auto address = message->reflexive_address();
    if (!address) co_return tl::unexpected(std::string("STUN answer without a mapped address"));
    co_return *address;
  }
}

}  // namespace

// Shared by the handle and the task's completion handler, so it survives a StunTask that is
// dropped without waiting. The flag is needed beside the timer because cancel() wakes only a wait
// already pending.
struct StunTask::State {
  explicit State(const asio::any_io_executor& executor) : timer(executor) {}
  bool done = false;
  asio::steady_timer timer;
};

asio::awaitable<void> StunTask::wait() {
  if (state_->done) co_return;
  state_->timer.expires_at(asio::steady_timer::time_point::max());
  co_await state_->timer.async_wait(kTuple);
}

std::vector<std::string> default_stun_servers() {
  return {"stun.l.google.com:19302", "stun.cloudflare.com:3478", "global.stun.twilio.com:3478"};
}

std::vector<std::string> parse_stun_servers(const char* env_value) {
  if (env_value == nullptr) return default_stun_servers();
  std::vector<std::string> servers;
  std::string_view rest(env_value);
  // Empty items are skipped: "a:1,,b:2" gives two servers, and "," gives none, so the defaults are
  // used. Spaces stay part of an item.
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const auto item = rest.substr(0, comma);
    if (!item.empty()) servers.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return servers.empty() ? default_stun_servers() : servers;
}

bool is_global_unicast_v6(const StunAddress& address) {
  // The mask keeps the top three bits, which must be 001: 0x2a gives 0x20 and passes, while
  // link-local 0xfe and unique-local 0xfd give 0xE0 and fail.
  return address.is_v6() && (address.ip[0] & 0xE0) == 0x20;
}

PublicIpv6::PublicIpv6(std::vector<std::string> servers, StunClientSettings settings,
                       std::function<Clock::time_point()> now)
    : servers_(std::move(servers)), settings_(std::move(settings)), now_(std::move(now)) {}

PublicIpv6& PublicIpv6::global() {
  // Never destroyed, so a detached thread can still use it while the process exits.
  static PublicIpv6* instance = new PublicIpv6(parse_stun_servers(std::getenv(kStunServersEnv)));
  return *instance;
}

std::optional<StunAddress> PublicIpv6::address() const {
  std::lock_guard lock(mutex_);
  return address_;
}

std::optional<PublicIpv6::Clock::time_point> PublicIpv6::last_attempt() const {
  std::lock_guard lock(mutex_);
  return last_attempt_;
}

void PublicIpv6::reset_last_attempt() {
  std::lock_guard lock(mutex_);
  last_attempt_.reset();
}

void PublicIpv6::store(StunAddress address) {
  address.port = 0;
  std::lock_guard lock(mutex_);
  address_ = address;
}

asio::awaitable<std::optional<StunTask>> PublicIpv6::get_public_ipv6() {
  {
    std::lock_guard lock(mutex_);
    // A call 59 s after the last attempt gets no task, one at 60 s goes ahead. The inner scope
    // releases the mutex before the co_await below.
    if (last_attempt_ && now_() - *last_attempt_ < kPublicIpv6Interval) co_return std::nullopt;
  }
  {
    // Recorded before the attempt, so that a failed one counts too.
    std::lock_guard lock(mutex_);
    last_attempt_ = now_();
  }
  auto executor = co_await asio::this_coro::executor;

  // Gives an error, an empty optional when the source address is not global unicast, or the
  // address. The STUN task is spawned after each of these outcomes.
  auto local = [&]() -> tl::expected<std::optional<StunAddress>, std::string> {
    boost::system::error_code ec;
    udp::socket socket = bind_v6_any(executor, ec);
    if (ec) return tl::unexpected(ec.message());
    if (servers_.empty()) return tl::unexpected(std::string("no STUN server"));
    auto server = resolve_v6(executor, servers_.front());
    if (!server) return tl::unexpected(server.error());
    // Fixes the route and the source address; nothing is sent.
    if (socket.connect(*server, ec)) return tl::unexpected(ec.message());
    const auto own = socket.local_endpoint(ec);
    if (ec) return tl::unexpected(ec.message());
    const StunAddress address = from_endpoint(own);
    if (!is_global_unicast_v6(address)) return std::optional<StunAddress>();
    return std::optional<StunAddress>(address);
  }();
  if (!local) {
    LOG_WARN(kTarget, "Failed to bind IPv6 socket: {}", local.error());
  } else if (*local) {
    store(**local);
    StunAddress shown = **local;
    shown.port = 0;
    LOG_DEBUG(kTarget, "Found public IPv6 address locally: {}", shown.to_string());
  }

  auto state = std::make_shared<StunTask::State>(executor);
  // done is set before cancel(), so a wait begun later returns at once. The exception is dropped
  // because a failed task must release its waiter too. The coroutine uses this object, which must
  // outlive it.
  asio::co_spawn(executor, query_stun_servers(), [state](std::exception_ptr) {
    state->done = true;
    state->timer.cancel();
  });
  co_return StunTask(state);
}

asio::awaitable<void> PublicIpv6::run_public_ipv6_test() {
  auto task = co_await get_public_ipv6();
  if (task) co_await task->wait();
}

asio::awaitable<void> PublicIpv6::query_stun_servers() {
  auto executor = co_await asio::this_coro::executor;
  // Held by shared_ptr because handlers of abandoned queries can run after query_stun_servers has
  // returned. remaining counts the queries that have not failed; a win does not lower it.
  struct Race {
    Race(const asio::any_io_executor& executor, size_t n) : signals(n), remaining(n), done(executor) {}
    std::vector<asio::cancellation_signal> signals;
    size_t remaining;
    std::optional<StunQueryResult> winner;
    std::string last_error = "no STUN server";
    asio::steady_timer done;
  };
  auto race = std::make_shared<Race>(executor, servers_.size());
  race->done.expires_at(asio::steady_timer::time_point::max());
  for (size_t i = 0; i < servers_.size(); ++i) {
    auto finished = [race, i](std::exception_ptr error,
                              tl::expected<StunQueryResult, std::string> result) {
      if (race->winner) return;  // abandoned after another one won
      // After an exception asio passes a default-constructed result, which tl::expected treats as
      // a value; without this line it would win the race.
      if (error) result = tl::unexpected(std::string("STUN query ended by an error"));
      if (result) {
        // Recorded before the signals go out, so the handlers of cancelled queries stop at the
        // first check and leave last_error and remaining alone.
        race->winner = std::move(*result);
        for (size_t j = 0; j < race->signals.size(); ++j) {
          if (j != i) race->signals[j].emit(asio::cancellation_type::terminal);
        }
        race->done.cancel();
        return;
      }
      race->last_error = std::move(result.error());
      // With three servers remaining goes from 3 to 0, and only the third failure wakes the
      // waiter; the error logged is that of the last query to fail.
      if (--race->remaining == 0) race->done.cancel();
    };
    asio::co_spawn(executor, query_stun_server(servers_[i]),
                   asio::bind_cancellation_slot(race->signals[i].slot(), std::move(finished)));
  }
  // With no servers there is no handler to cancel the timer and the wait would never end; the code
  // goes straight to logging "no STUN server".
  if (race->remaining > 0) co_await race->done.async_wait(kTuple);

  if (race->winner) {
    store(race->winner->address);
    StunAddress shown = race->winner->address;
    shown.port = 0;
    LOG_DEBUG(kTarget, "Found public IPv6 address via STUN server {}: {}", race->winner->server,
              shown.to_string());
  } else {
    LOG_ERROR(kTarget, "Failed to get public IPv6 address: {}", race->last_error);
  }
}

// server is taken by value so that the coroutine owns it across its waits. settings_.limit covers
// the exchange alone; the name lookup before it blocks the thread, and with it the other queries.
asio::awaitable<tl::expected<StunQueryResult, std::string>> PublicIpv6::query_stun_server(
    std::string server) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  udp::socket socket = bind_v6_any(executor, ec);
  if (ec) co_return tl::unexpected(ec.message());
  auto endpoint = resolve_v6(executor, server);
  if (!endpoint) co_return tl::unexpected(endpoint.error());
  auto address = co_await stun_binding(socket, *endpoint, settings_);
  if (!address) co_return tl::unexpected(address.error());
  // A server reached over IPv6 can still report an IPv4 address; refusing it leaves the race open
  // for the others.
  if (!address->is_v6()) {
    co_return tl::unexpected(
        fmt::format("STUN server returned non-IPv6 address: {}", address->to_string()));
  }
  co_return StunQueryResult{*address, std::move(server)};
}

void test_public_ipv6() {
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception&) {
    LOG_ERROR(kTarget, "Failed building the Runtime");
    return;
  }
  asio::co_spawn(*runtime, PublicIpv6::global().run_public_ipv6_test(),
                 [](std::exception_ptr error) {
                   if (error) LOG_ERROR(kTarget, "public IPv6 discovery ended by an error");
                 });
  // Returns once no work is left, abandoned queries included, so the runtime is not destroyed
  // under them.
  runtime->run();
}

}  // namespace libquorvane::common
