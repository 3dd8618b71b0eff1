// The NAT test's connections over the rendezvous transport.
#include "src/common/nat_test.h"

namespace libquorvane::common {

NatConnector default_nat_connector() {
  return [](std::string, std::optional<zel_common::SocketAddr>,
            uint64_t) -> boost::asio::awaitable<
                          tl::expected<std::unique_ptr<NatProbeConnection>, zel_common::IoError>> {
    co_return tl::unexpected(zel_common::IoError::make(zel_common::IoErrorKind::Other,
                                                       "no rendezvous transport in this build"));
  };
}

}  // namespace libquorvane::common
