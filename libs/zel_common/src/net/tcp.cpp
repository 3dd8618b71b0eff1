#include "libs/zel_common/src/net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace zel_common {

namespace {

sockaddr_in* as_v4(sockaddr_storage& s) {
  return reinterpret_cast<sockaddr_in*>(&s);
}
const sockaddr_in* as_v4(const sockaddr_storage& s) {
  return reinterpret_cast<const sockaddr_in*>(&s);
}
sockaddr_in6* as_v6(sockaddr_storage& s) {
  return reinterpret_cast<sockaddr_in6*>(&s);
}
const sockaddr_in6* as_v6(const sockaddr_storage& s) {
  return reinterpret_cast<const sockaddr_in6*>(&s);
}

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

SocketAddr::SocketAddr() {
  storage_.ss_family = AF_INET;
}

SocketAddr SocketAddr::v4(std::array<uint8_t, 4> ip, uint16_t port) {
  SocketAddr a;
  sockaddr_in* in = as_v4(a.storage_);
  in->sin_family = AF_INET;
  std::memcpy(&in->sin_addr, ip.data(), 4);
  in->sin_port = htons(port);
  return a;
}

SocketAddr SocketAddr::v6(const std::array<uint8_t, 16>& ip, uint16_t port, uint32_t flowinfo,
                          uint32_t scope_id) {
  SocketAddr a;
  sockaddr_in6* in = as_v6(a.storage_);
  in->sin6_family = AF_INET6;
  std::memcpy(&in->sin6_addr, ip.data(), 16);
  in->sin6_port = htons(port);
  in->sin6_flowinfo = htonl(flowinfo);
  in->sin6_scope_id = scope_id;
  return a;
}

SocketAddr SocketAddr::unspecified(bool v6) {
  return v6 ? SocketAddr::v6({}, 0) : SocketAddr::v4({}, 0);
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    const std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    std::array<uint8_t, 16> ip{};
    if (!port || ::inet_pton(AF_INET6, host.c_str(), ip.data()) != 1) return std::nullopt;
    return v6(ip, *port);
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  std::array<uint8_t, 4> ip{};
  if (!port || ::inet_pton(AF_INET, host.c_str(), ip.data()) != 1) return std::nullopt;
  return v4(ip, *port);
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* addr, socklen_t len) {
  if (addr == nullptr) return std::nullopt;
  SocketAddr a;
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&a.storage_, addr, sizeof(sockaddr_in));
    return a;
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(&a.storage_, addr, sizeof(sockaddr_in6));
    return a;
  }
  return std::nullopt;
}

uint16_t SocketAddr::port() const {
  return ntohs(is_v6() ? as_v6(storage_)->sin6_port : as_v4(storage_)->sin_port);
}

void SocketAddr::set_port(uint16_t port) {
  if (is_v6()) {
    as_v6(storage_)->sin6_port = htons(port);
  } else {
    as_v4(storage_)->sin_port = htons(port);
  }
}

std::string SocketAddr::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v6()) {
    ::inet_ntop(AF_INET6, &as_v6(storage_)->sin6_addr, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET, &as_v4(storage_)->sin_addr, buf, sizeof buf);
  }
  return buf;
}

std::string SocketAddr::to_string() const {
  if (is_v6()) return fmt::format("[{}]:{}", ip_string(), port());
  return fmt::format("{}:{}", ip_string(), port());
}

socklen_t SocketAddr::raw_len() const {
  return is_v6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool SocketAddr::operator==(const SocketAddr& other) const {
  if (storage_.ss_family != other.storage_.ss_family) return false;
  if (is_v6()) {
    const sockaddr_in6* a = as_v6(storage_);
    const sockaddr_in6* b = as_v6(other.storage_);
    return std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0 && a->sin6_port == b->sin6_port &&
           a->sin6_flowinfo == b->sin6_flowinfo && a->sin6_scope_id == b->sin6_scope_id;
  }
  const sockaddr_in* a = as_v4(storage_);
  const sockaddr_in* b = as_v4(other.storage_);
  return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

tl::expected<OwnedFd, IoError> new_socket(const SocketAddr& addr) {
  const int family = addr.is_v6() ? AF_INET6 : AF_INET;
#ifdef SOCK_CLOEXEC
  OwnedFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return tl::unexpected(IoError::from_errno(errno));
#else
  OwnedFd fd(::socket(family, SOCK_STREAM, 0));
  if (!fd.valid()) return tl::unexpected(IoError::from_errno(errno));
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return tl::unexpected(IoError::from_errno(errno));
  }
#endif
  // Lets a second connection bind the local address and port of one just closed.
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), addr.raw(), addr.raw_len()) != 0) {
    return tl::unexpected(IoError::from_errno(errno));
  }
  return fd;
}

tl::expected<SocketAddr, IoError> socket_local_addr(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    return tl::unexpected(IoError::from_errno(errno));
  }
  auto addr = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), len);
  if (!addr) return tl::unexpected(IoError::from_errno(EAFNOSUPPORT));
  return *addr;
}

}  // namespace zel_common
