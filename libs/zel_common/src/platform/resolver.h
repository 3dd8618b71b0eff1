// Name lookup of the outgoing connects: the system resolver (getaddrinfo) behind one small
// interface, so that tests can answer with addresses of their choosing and count lookups.
// resolve blocks; callers on a runtime thread move it to a worker (tcp_connect.cpp).
// Implementations must allow calls from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "libs/zel_common/src/io_error.h"
#include "libs/zel_common/src/net/tcp.h"

namespace zel_common::platform {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The TCP addresses of host with the port, in the resolver's order (possibly none). The
  // resolver's error text on failure.
  virtual tl::expected<std::vector<SocketAddr>, IoError> resolve(const std::string& host,
                                                                 uint16_t port) = 0;
  // The process-wide system resolver.
  static Resolver& system();
};

}  // namespace zel_common::platform
