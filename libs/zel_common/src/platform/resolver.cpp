/*
 * Turns a host name and port into socket addresses through getaddrinfo, keeping the order of its
 * list.
 */
#include "libs/zel_common/src/platform/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>

namespace zel_common::platform {

namespace {

class SystemResolver final : public Resolver {
 public:
  tl::expected<std::vector<SocketAddr>, IoError> resolve(const std::string& host,
                                                         uint16_t port) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a fixed socket type getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
      // For EAI_SYSTEM the real reason is in errno; the other codes have their text from
      // gai_strerror.
      if (rc == EAI_SYSTEM) return tl::unexpected(IoError::from_errno(errno));
      return tl::unexpected(
          IoError::make(IoErrorKind::Other, std::string("failed to lookup address information: ") +
                                                gai_strerror(rc)));
    }
    // Taken over only after success, so the list is freed on every way out from here.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
    std::vector<SocketAddr> out;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      // Entries that from_sockaddr cannot convert are skipped, so a successful lookup can still
      // return an empty list.
      if (auto addr = SocketAddr::from_sockaddr(a->ai_addr, a->ai_addrlen)) out.push_back(*addr);
    }
    return out;
  }
};

}  // namespace

Resolver& Resolver::system() {
  static SystemResolver resolver;
  return resolver;
}

}  // namespace zel_common::platform
