#include "src/common/rendezvous_latency.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>

#include "libs/zel_common/src/logger.h"
#include "libs/zel_common/src/net/host_port.h"
#include "libs/zel_common/src/net/tcp_connect.h"

namespace libquorvane::common {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "libquorvane::common";
}  // namespace

LatencyTestContext& latency_test_context() {
  static LatencyTestContext context{&zel_common::config::RendezvousServers::global(),
                                    default_latency_connector()};
  return context;
}

LatencyConnector default_latency_connector(zel_common::ConnectSettings settings) {
  // The coroutine reads `settings` from the closure, not from its own frame, so the connector must
  // outlive the awaitables it returned.
  return [settings = std::move(settings)](std::string target, uint64_t ms)
             -> asio::awaitable<tl::expected<void, zel_common::IoError>> {
    auto conn = co_await zel_common::connect_tcp(std::move(target), ms, settings);
    if (!conn) co_return tl::unexpected(std::move(conn.error()));
    co_return tl::expected<void, zel_common::IoError>{};  // the connection closes here
  };
}

void test_rendezvous_server() {
  test_rendezvous_server(latency_test_context());
}

void test_rendezvous_server(LatencyTestContext& context) {
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception&) {
    LOG_ERROR(kTarget, "Failed building the Runtime");
    return;
  }
  asio::co_spawn(*runtime, test_rendezvous_server_async(context), [](std::exception_ptr error) {
    if (error) LOG_ERROR(kTarget, "rendezvous latency test ended by an error");
  });
  runtime->run();
}

asio::awaitable<void> test_rendezvous_server_async(LatencyTestContext& context) {
  const auto servers = context.servers->get_rendezvous_servers();
  if (servers.size() < 2) co_return;
  auto executor = co_await asio::this_coro::executor;
  struct Pending {
    explicit Pending(const asio::any_io_executor& executor, size_t n) : left(n), all_done(executor) {}
    size_t left;
    asio::steady_timer all_done;
  };
  // The count is full before the first spawn, so an early finisher cannot bring it to zero: three
  // servers go 3, 2, 1, 0.
  auto pending = std::make_shared<Pending>(executor, servers.size());
  pending->all_done.expires_at(asio::steady_timer::time_point::max());
  for (const auto& server : servers) {
    asio::co_spawn(executor, test_server_latency(context, server),
                   [pending](std::exception_ptr) {
                     // A child that threw is counted too; otherwise the parent would never wake.
                     if (--pending->left == 0) pending->all_done.cancel();
                   });
  }
  // The cancel arrives as an error code; as_tuple returns it as a value, where a throw would skip
  // reset_online.
  co_await pending->all_done.async_wait(asio::as_tuple(asio::use_awaitable));
  context.servers->reset_online();
}

asio::awaitable<void> test_server_latency(LatencyTestContext& context, std::string server) {
  const auto start = std::chrono::steady_clock::now();
  auto connected =
      co_await context.connect(zel_common::add_default_port(server), kLatencyConnectMs);
  // Stays -1 when the connect fails; otherwise microseconds, so 12.5 ms is reported as 12500.
  int64_t latency = -1;
  if (connected) {
    latency = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
  }
  context.servers->update_latency(std::move(server), latency);
}

}  // namespace libquorvane::common
