// The NAT test's connections over the rendezvous transport: connect_tcp_from, and the
// rendezvous messages on the ConnStream it gives.
#include <boost/asio/co_spawn.hpp>

#include "libs/zel_common/src/logger.h"
#include "libs/zel_common/src/net/bytes_codec.h"
#include "libs/zel_common/src/net/rendezvous_messages.h"
#include "libs/zel_common/src/net/stream.h"
#include "libs/zel_common/src/net/tcp_connect.h"
#include "src/common/nat_test.h"

namespace libquorvane::common {

namespace asio = boost::asio;
using zel_common::ConnStream;
using zel_common::IoError;
using zel_common::RendezvousEnvelope;

namespace {

constexpr std::string_view kTarget = "libquorvane::common";

bool is_too_big(const IoError& error) {
  return error.kind == zel_common::IoErrorKind::InvalidData &&
         error.text == zel_common::bytes_codec::kTooBigPacketText;
}

class ConnStreamProbe final : public NatProbeConnection {
 public:
  explicit ConnStreamProbe(ConnStream conn) : conn_(std::move(conn)) {}

  zel_common::SocketAddr local_addr() const override { return zel_common::conn_local_addr(conn_); }

  asio::awaitable<tl::expected<void, IoError>> send_nat_probe(int32_t serial) override {
    RendezvousEnvelope request;
    request.set(zel_common::NatProbeRequest{serial, {}});
    co_return co_await zel_common::conn_send_message(conn_, request);
  }

  asio::awaitable<std::optional<RendezvousAnswer>> next_reply(uint64_t limit_ms) override {
    auto envelope = co_await next_rendezvous_reply(conn_, limit_ms);
    if (!envelope) co_return std::nullopt;
    auto* response = std::get_if<zel_common::NatProbeResponse>(&envelope->choice);
    if (response == nullptr) co_return RendezvousAnswer(OtherAnswer{});
    NatProbeAnswer answer{response->port, std::nullopt};
    // Bounded first: the list as decoded may hold half a million entries.
    if (response->update) {
      answer.update = std::pair{response->update->serial,
                                bound_received_servers(std::move(response->update->servers))};
    }
    co_return RendezvousAnswer(std::move(answer));
  }

 private:
  ConnStream conn_;
};

}  // namespace

asio::awaitable<std::optional<RendezvousEnvelope>> next_rendezvous_reply(
    const FrameRead& read, std::optional<uint64_t> limit_ms) {
  const uint64_t ms = limit_ms.value_or(kNatTestLimitMs);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto frame = co_await read(ms);
    if (!frame) {
      if (is_too_big(frame.error())) {
        LOG_WARN(kTarget, "Refused a rendezvous frame: {}", frame.error());
      }
      co_return std::nullopt;
    }
    if (!*frame) co_return std::nullopt;
    auto envelope = zel_common::rendezvous_envelope_merge(**frame);
    if (!envelope) co_return std::nullopt;
    if (envelope->choice_field() == kSkippedEnvelopeField) continue;
    co_return std::move(*envelope);
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<RendezvousEnvelope>> next_rendezvous_reply(
    ConnStream& conn, std::optional<uint64_t> limit_ms) {
  const FrameRead read = [&conn](uint64_t ms) { return zel_common::conn_next_timeout(conn, ms); };
  co_return co_await next_rendezvous_reply(read, limit_ms);
}

NatConnector default_nat_connector(zel_common::ConnectSettings settings) {
  return [settings = std::move(settings)](std::string server,
                                          std::optional<zel_common::SocketAddr> local, uint64_t ms)
             -> asio::awaitable<tl::expected<std::unique_ptr<NatProbeConnection>, IoError>> {
    auto conn = co_await zel_common::connect_tcp_from(std::move(server), local, ms, settings);
    if (!conn) co_return tl::unexpected(std::move(conn.error()));
    if (conn->is_tcp()) conn->tcp().set_max_received_frame(kMaxNatFrame);
    co_return std::make_unique<ConnStreamProbe>(std::move(*conn));
  };
}

}  // namespace libquorvane::common
