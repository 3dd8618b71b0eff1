#include "src/common/nat_test.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <exception>
#include <thread>

#include "libs/zel_common/src/config/options.h"
#include "libs/zel_common/src/config/proxy_settings.h"
#include "libs/zel_common/src/logger.h"
#include "libs/zel_common/src/net/host_port.h"
#include "src/common/jobs.h"
#include "src/common/option_reader.h"
#include "src/common/options_change_guard.h"
#include "src/common/public_ipv6.h"
#include "src/ipc/socks_ws_settings.h"

namespace libquorvane::common {

namespace asio = boost::asio;
namespace cfg = zel_common::config;
using zel_common::IoError;
using zel_common::SocketAddr;

std::atomic<bool> NAT_TEST_RUNNING{false};

namespace {

constexpr std::string_view kTarget = "libquorvane::common";
constexpr int32_t kAsymmetric = 1;
constexpr int32_t kSymmetric = 2;

// Runs op to its end on a runtime of its own, built here and dropped after; false when the
// runtime cannot be built. An exception thrown by op leaves `out` empty.
template <typename T>
bool run_on_own_runtime(asio::awaitable<T> op, std::optional<T>& out) {
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception&) {
    LOG_ERROR(kTarget, "Failed building the Runtime");
    return false;
  }
  // Capturing `out` by reference is sound because run() below blocks until op and this handler
  // have finished.
  asio::co_spawn(*runtime, std::move(op), [&out](std::exception_ptr error, T value) {
    if (!error) out = std::move(value);
  });
  runtime->run();
  return true;
}

// Gives the void request a value to return, as run_on_own_runtime stores its result in an
// optional<T>.
asio::awaitable<bool> request_settings(NatTestContext& context) {
  co_await context.request_settings();
  co_return true;
}

std::string join_digits(std::string_view head, int64_t port) {
  return std::string(head) + std::to_string(port);
}

}  // namespace

NatTestContext& nat_test_context() {
  static NatTestContext context{
      &cfg::ConfigStore::global(),
      &cfg::RendezvousServers::global(),
      default_nat_connector(),
      []() -> asio::awaitable<void> { co_await ipc::request_socks_ws_settings(); },
      [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); },
      &NAT_TEST_RUNNING,
  };
  return context;
}

void spawn_network_tests() {
  // If the second thread cannot start, the first, already detached, keeps running.
  try {
    std::thread(test_public_ipv6).detach();
    std::thread([] { nat_test_thread(nat_test_context()); }).detach();
  } catch (const std::system_error& e) {
    LOG_ERROR(kTarget, "Failed to start the network test: {}", e.what());
  }
}

void nat_test_thread(NatTestContext& context) {
  if (context.running->exchange(true)) return;  // another test thread is working
  struct ClearRunning {
    std::atomic<bool>* flag;
    ~ClearRunning() { *flag = false; }
  } clear{context.running};

  std::optional<bool> asked;
  if (!run_on_own_runtime(request_settings(context), asked)) return;
  if (!direct_connection_allowed(StoreOptionReader(*context.store, *context.servers))) {
    context.servers->set_nat_type(kSymmetric);
    return;
  }
  uint64_t delay = 0;
  for (;;) {
    std::optional<tl::expected<bool, IoError>> result;
    if (!run_on_own_runtime(nat_test_attempt(context), result)) return;
    // The text may hold a proxy address that a peer set or a reason the network sent.
    if (result && !*result) {
      LOG_ERROR(kTarget, "test nat: {}", zel_common::log::bounded(result->error().message()));
    }
    if (result && *result && **result) return;
    if (context.servers->get_nat_type() != 0) return;
    delay = next_backoff(delay);
    context.sleep(std::chrono::seconds(delay));
  }
}

asio::awaitable<tl::expected<bool, IoError>> nat_test_attempt(NatTestContext& context) {
  LOG_INFO(kTarget, "Testing nat ...");
  const auto start = std::chrono::steady_clock::now();
  const std::string first = context.servers->get_rendezvous_server();
  const std::string servers[2] = {first, shift_port(first, -1)};
  const int32_t serial = context.servers->get_serial();
  int32_t ports[2] = {0, 0};
  std::optional<SocketAddr> local;

  for (int i = 0; i < 2; ++i) {
    auto conn = co_await context.connect(servers[i], local, kNatTestLimitMs);
    if (!conn) co_return tl::unexpected(std::move(conn.error()));
    if (i == 0) {
      local = (*conn)->local_addr();
      cfg::set_option("local-ip-addr", local->ip_string(), *context.store);
    }
    auto sent = co_await (*conn)->send_nat_probe(serial);
    if (!sent) co_return tl::unexpected(std::move(sent.error()));
    auto answer = co_await (*conn)->next_reply(kNatTestLimitMs);
    if (!answer) break;  // the connection closes here; the second server is not tried
    if (auto* nat = std::get_if<NatProbeAnswer>(&*answer)) {
      LOG_DEBUG(kTarget, "Got nat response from {}: port={}", zel_common::log::bounded(servers[i]),
                nat->port);
      ports[i] = nat->port;
      if (nat->update) {
        cfg::set_option("rendezvous-servers", bounded_server_list(std::move(nat->update->second)),
                        *context.store);
        context.servers->set_serial(nat->update->first);
      }
    }
  }

  if (ports[0] > 0 && ports[1] > 0) {
    const int32_t nat_type = ports[0] == ports[1] ? kAsymmetric : kSymmetric;
    context.servers->set_nat_type(nat_type);
    LOG_INFO(kTarget, "Tested nat type: {} in {}", zel_common::nat_type_name(static_cast<zel_common::NatType>(nat_type)),
             format_elapsed(std::chrono::steady_clock::now() - start));
    co_return true;
  }
  co_return false;
}

// Text without exactly one port separator, or whose port is not a positive number, comes back
// unchanged. An IPv6 address needs the bracketed form: "[::1]:500" with -1 gives "[::1]:499".
std::string shift_port(std::string_view host, int32_t offset) {
  // A port plus the offset stays within 64 bits; it is written as it comes out.
  if (zel_common::matches_ipv6_pattern(host)) {
    if (host.empty() || host.front() != '[') return std::string(host);
    const size_t split = host.find("]:");
    if (split == std::string_view::npos || host.find("]:", split + 2) != std::string_view::npos) {
      return std::string(host);
    }
    const auto port = zel_common::parse_i32(host.substr(split + 2));
    if (!port || *port <= 0) return std::string(host);
    return join_digits(host.substr(0, split + 2), int64_t{*port} + offset);
  }
  const size_t colon = host.find(':');
  if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos) {
    return std::string(host);
  }
  const auto port = zel_common::parse_i32(host.substr(colon + 1));
  if (!port || *port <= 0) return std::string(host);
  return join_digits(host.substr(0, colon + 1), int64_t{*port} + offset);
}

// From 0 the pauses run 1, 3, 7, 15 and so on up to kMaxBackoffSecs.
uint64_t next_backoff(uint64_t delay) {
  return std::min(2 * delay + 1, kMaxBackoffSecs);
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const uint64_t ns = elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
  struct Unit {
    uint64_t size;
    const char* name;
    int digits;
  };
  constexpr Unit kUnits[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}};
  for (const auto& u : kUnits) {
    if (ns < u.size) continue;
    std::string text = std::to_string(ns / u.size);
    std::string fraction = std::to_string(ns % u.size);
    // Restores the leading zeros lost in to_string: 1,050,000,000 ns leaves 50000000, padded to
    // 050000000 and then trimmed, so the text is "1.05s" and not "1.5s".
    fraction.insert(0, static_cast<size_t>(u.digits) - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
    return text + u.name;
  }
  return std::to_string(ns) + "ns";
}

std::vector<std::string> bound_received_servers(std::vector<std::string> servers) {
  std::vector<std::string> kept;
  for (auto& entry : servers) {
    if (entry.find(',') == std::string::npos) {
      if (kept.size() == kMaxReceivedServers) break;
      if (!entry.empty() && entry.size() <= kMaxServerText) kept.push_back(std::move(entry));
      continue;
    }
    const std::string_view text(entry);
    size_t start = 0;
    for (;;) {
      if (kept.size() == kMaxReceivedServers) return kept;
      const size_t comma = std::min(text.find(',', start), text.size());
      const std::string_view piece = text.substr(start, comma - start);
      if (!piece.empty() && piece.size() <= kMaxServerText) kept.emplace_back(piece);
      if (comma == text.size()) break;
      start = comma + 1;
    }
  }
  return kept;
}

std::string bounded_server_list(std::vector<std::string> servers) {
  std::string joined;
  for (const auto& s : bound_received_servers(std::move(servers))) {
    if (!joined.empty()) joined += ',';
    joined += s;
  }
  return joined;
}

}  // namespace libquorvane::common
