// Finds the machine's public IPv6 address: the source address the system would use towards
// the first STUN server when it is global unicast, then a Binding request to every STUN
// server at once over UDP, the first IPv6 answer winning. At most one attempt per 60 s.
// The result stays in PUBLIC_IPV6 and is only logged; nothing else reads it.
//
// Runs on a detached thread of its own with a single-threaded runtime (test_public_ipv6);
// the record is shared behind its own mutex, never held across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "src/common/stun_message.h"

namespace libquorvane::common {

// Comma-separated "host:port" list that replaces the built-in servers; read once per
// process. Tests point the service at local servers with it.
inline constexpr const char* kStunServersEnv = "QUORVANE_STUN_SERVERS";

// The public servers, in order; the first one also serves the local method.
std::vector<std::string> default_stun_servers();
// From kStunServersEnv when it is set and names at least one server, else the defaults.
std::vector<std::string> parse_stun_servers(const char* env_value);

struct StunClientSettings {
  std::chrono::milliseconds limit{10000};      // the whole exchange
  std::chrono::milliseconds retransmit{1000};  // between repeated requests
  std::string software = "quorvane-service";
};

// The address a STUN server reported, and which server it was.
struct StunQueryResult {
  StunAddress address;
  std::string server;
};

// A handle on the STUN task that get_public_ipv6 spawned.
class StunTask {
 public:
  struct State;
  explicit StunTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Completes when the task has ended, however it ended.
  boost::asio::awaitable<void> wait();

 private:
  std::shared_ptr<State> state_;
};

class PublicIpv6 {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PublicIpv6(std::vector<std::string> servers, StunClientSettings settings = {},
                      std::function<Clock::time_point()> now = Clock::now);

  // PUBLIC_IPV6, over the servers of kStunServersEnv or the defaults.
  static PublicIpv6& global();

  std::optional<StunAddress> address() const;
  std::optional<Clock::time_point> last_attempt() const;
  // Lets the next attempt run at once.
  void reset_last_attempt();
  const std::vector<std::string>& servers() const { return servers_; }

  // Applies the 60-second limit, runs the local method and spawns the STUN task on the
  // caller's executor; no task when the limit stopped the attempt.
  boost::asio::awaitable<std::optional<StunTask>> get_public_ipv6();
  boost::asio::awaitable<void> run_public_ipv6_test();
  // All servers at once; the first success is stored, the others are abandoned.
  boost::asio::awaitable<void> query_stun_servers();
  boost::asio::awaitable<tl::expected<StunQueryResult, std::string>> query_stun_server(
      std::string server);

 private:
  void store(StunAddress address);

  const std::vector<std::string> servers_;
  const StunClientSettings settings_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;  // guards address_ and last_attempt_
  std::optional<StunAddress> address_;
  std::optional<Clock::time_point> last_attempt_;
};

inline constexpr auto kPublicIpv6Interval = std::chrono::seconds(60);

// True for 2000::/3, the global unicast range.
bool is_global_unicast_v6(const StunAddress& address);

// The body of the discovery thread: its own runtime, run_public_ipv6_test on PUBLIC_IPV6.
void test_public_ipv6();

}  // namespace libquorvane::common
