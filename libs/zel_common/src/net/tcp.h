// Socket addresses as plain values, and the factory of the TCP sockets that the service opens
// itself: created close-on-exec and non-blocking, with address and port reuse, and bound.
// Nothing here waits or locks; any thread may call it. Connecting is left to the caller's
// runtime (stream_internal.h adopts the descriptor into an Asio socket).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "libs/zel_common/src/io_error.h"

namespace zel_common {

// An IPv4 or IPv6 address with a port (IPv6 also with flow information and scope).
class SocketAddr {
 public:
  // 0.0.0.0 port 0.
  SocketAddr();
  static SocketAddr v4(std::array<uint8_t, 4> ip, uint16_t port);
  static SocketAddr v6(const std::array<uint8_t, 16>& ip, uint16_t port, uint32_t flowinfo = 0,
                       uint32_t scope_id = 0);
  // The unspecified address of the family with port 0: 0.0.0.0:0 or [::]:0.
  static SocketAddr unspecified(bool v6);
  // "192.0.2.1:80" or "[2001:db8::1]:80" (no names, no scope suffix).
  static std::optional<SocketAddr> parse(std::string_view text);
  // Copies an AF_INET or AF_INET6 address; nullopt for any other family or a short length.
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* addr, socklen_t len);

  bool is_v4() const { return storage_.ss_family == AF_INET; }
  bool is_v6() const { return storage_.ss_family == AF_INET6; }
  uint16_t port() const;
  void set_port(uint16_t port);
  // "192.0.2.1" or "2001:db8::1".
  std::string ip_string() const;
  // "192.0.2.1:80" or "[2001:db8::1]:80".
  std::string to_string() const;

  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t raw_len() const;

  bool operator==(const SocketAddr& other) const;

 private:
  sockaddr_storage storage_{};
};

// Owns a file descriptor; closes it unless released.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// An unconnected TCP socket of the address's family, close-on-exec and non-blocking, with
// SO_REUSEPORT and SO_REUSEADDR set (failures to set them are ignored), bound to `addr`
// (port 0: the system chooses). The system's error when creating or binding fails.
tl::expected<OwnedFd, IoError> new_socket(const SocketAddr& addr);

// The local address a socket is bound to.
tl::expected<SocketAddr, IoError> socket_local_addr(int fd);

}  // namespace zel_common

template <>
struct fmt::formatter<zel_common::SocketAddr> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const zel_common::SocketAddr& a, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
