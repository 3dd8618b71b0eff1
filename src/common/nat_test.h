// The NAT-type test: two connections to the rendezvous server from one local address and
// port, on the server's port and the one below it; equal reported ports mean "ASYMMETRIC",
// different ones "SYMMETRIC". With a proxy or WebSocket in force it stores "SYMMETRIC"
// without a connection. Along the way it keeps "local-ip-addr" and a server list the
// server sends. test_network_if_direct_changed (network_trigger.h) starts it, with the
// public IPv6 discovery, when the direct-connection flag changes.
//
// Threads: each trigger starts two detached threads; NAT_TEST_RUNNING lets one test thread
// work at a time. A test thread runs every attempt on a runtime of its own and blocks only
// itself in its pauses. The store is reached through its own locks, never across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "libs/zel_common/src/config/config.h"
#include "libs/zel_common/src/config/rendezvous_servers.h"
#include "libs/zel_common/src/io_error.h"
#include "libs/zel_common/src/net/connect_settings.h"
#include "libs/zel_common/src/net/rendezvous_messages.h"
#include "libs/zel_common/src/net/stream.h"
#include "libs/zel_common/src/net/tcp.h"

namespace libquorvane::common {

inline constexpr uint64_t kNatTestLimitMs = 18000;  // each connect and each frame read
inline constexpr uint64_t kMaxBackoffSecs = 300;
// Envelopes of this field come before an answer and are skipped.
inline constexpr uint32_t kSkippedEnvelopeField = 25;
// A server list from the network is cut to this many servers of at most kMaxServerText
// bytes before it is stored.
inline constexpr size_t kMaxReceivedServers = 32;
inline constexpr size_t kMaxServerText = 262;
// The longest frame a NAT-test connection takes: an answer carries a port and a few servers.
inline constexpr uint64_t kMaxNatFrame = 1 << 20;

extern std::atomic<bool> NAT_TEST_RUNNING;

// What a rendezvous answer says, as far as the test acts on it.
struct NatProbeAnswer {
  int32_t port = 0;
  // The server list sent with it: serial and servers.
  std::optional<std::pair<int32_t, std::vector<std::string>>> update;
};
struct OtherAnswer {};  // any other message, or one with no choice
using RendezvousAnswer = std::variant<NatProbeAnswer, OtherAnswer>;

// One connection to the rendezvous server, as the test uses it.
class NatProbeConnection {
 public:
  virtual ~NatProbeConnection() = default;
  virtual zel_common::SocketAddr local_addr() const = 0;
  // Sends a NatProbeRequest carrying the serial.
  virtual boost::asio::awaitable<tl::expected<void, zel_common::IoError>> send_nat_probe(
      int32_t serial) = 0;
  // next_rendezvous_reply: the first answer that is not a field-25 message (of at most
  // two), or none after limit_ms per read, an end, a failed read or an undecodable frame.
  // The servers of an answer's update are already bounded (bound_received_servers).
  virtual boost::asio::awaitable<std::optional<RendezvousAnswer>> next_reply(uint64_t limit_ms) = 0;
};

// Opens a connection to `server` from `local` (none: the unspecified address) within ms.
using NatConnector =
    std::function<boost::asio::awaitable<tl::expected<std::unique_ptr<NatProbeConnection>,
                                                      zel_common::IoError>>(
        std::string server, std::optional<zel_common::SocketAddr> local, uint64_t ms)>;

// Everything a test thread uses; the process-wide one is nat_test_context().
struct NatTestContext {
  zel_common::config::ConfigStore* store;
  zel_common::config::RendezvousServers* servers;
  NatConnector connect;
  // Asks the main application for its proxy and WebSocket settings (request_socks_ws_settings).
  std::function<boost::asio::awaitable<void>()> request_settings;
  // Blocks the thread for the back-off pause.
  std::function<void(std::chrono::seconds)> sleep;
  std::atomic<bool>* running;
};
NatTestContext& nat_test_context();

// Connections over connect_tcp_from with these settings and the rendezvous messages, taking
// frames of at most kMaxNatFrame bytes.
NatConnector default_nat_connector(
    zel_common::ConnectSettings settings = zel_common::ConnectSettings::system());

// The first envelope read that is not of kSkippedEnvelopeField, of at most two reads each
// bounded by limit_ms (kNatTestLimitMs when none); none after a time-out, an end, a failed
// read or a frame that does not decode. A frame refused as too big is logged.
boost::asio::awaitable<std::optional<zel_common::RendezvousEnvelope>> next_rendezvous_reply(
    zel_common::ConnStream& conn, std::optional<uint64_t> limit_ms);
// The same over any source of frames: read(ms) gives the next frame within ms.
using FrameRead = std::function<boost::asio::awaitable<zel_common::NextFrame>(uint64_t ms)>;
boost::asio::awaitable<std::optional<zel_common::RendezvousEnvelope>> next_rendezvous_reply(
    const FrameRead& read, std::optional<uint64_t> limit_ms);

// The two detached threads: public IPv6 discovery first, then the NAT test.
void spawn_network_tests();

void nat_test_thread(NatTestContext& context);
// true: a NAT type was stored; false: no answer to compare; an error: connect or send.
boost::asio::awaitable<tl::expected<bool, zel_common::IoError>> nat_test_attempt(
    NatTestContext& context);

// The host text with its port moved by offset, or unchanged (bare IPv6 literals, no port,
// a port not above 0, more than one ":").
std::string shift_port(std::string_view host, int32_t offset);

// The back-off after `delay` seconds: 2 * delay + 1, at most 300.
uint64_t next_backoff(uint64_t delay);

// "2.5s", "1.5ms", "15µs", "100ns": the largest unit the duration reaches, up to nine
// digits after the point, trailing zeros left out.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// The servers of a received list as "rendezvous-servers" will give them back, which splits
// the stored text at every ",": each entry cut at its commas, the pieces that are empty or
// longer than kMaxServerText bytes left out, at most kMaxReceivedServers pieces in all.
std::vector<std::string> bound_received_servers(std::vector<std::string> servers);
// The text stored in "rendezvous-servers": bound_received_servers joined by ",".
std::string bounded_server_list(std::vector<std::string> servers);

}  // namespace libquorvane::common
