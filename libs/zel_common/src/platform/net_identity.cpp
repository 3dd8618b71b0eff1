/*
 * Reads two facts that identify the machine, a hardware address and the host name, passing on
 * errno when the system call fails.
 */
#include "libs/zel_common/src/platform/net_identity.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zel_common::platform {

tl::expected<std::optional<MacAddress>, std::error_code> read_mac_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return tl::unexpected(std::error_code(errno, std::system_category()));
  std::optional<MacAddress> found;
  for (const ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    // An interface may have no address, and only AF_PACKET entries can be read as sockaddr_ll.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_halen != 6) continue;
    MacAddress mac;
    std::memcpy(mac.data(), ll->sll_addr, mac.size());
    // The loopback interface reports six zero bytes, which identify nothing. If no entry
    // qualifies, the result is an empty optional, not an error.
    if (std::all_of(mac.begin(), mac.end(), [](uint8_t b) { return b == 0; })) continue;
    found = mac;
  }
  freeifaddrs(list);
  return found;
}

tl::expected<std::string, std::error_code> read_host_name() {
  char buffer[256] = {};
  // Holding back one byte of the zeroed buffer keeps it terminated even if the name is cut.
  if (gethostname(buffer, sizeof buffer - 1) != 0) {
    return tl::unexpected(std::error_code(errno, std::system_category()));
  }
  return std::string(buffer, strnlen(buffer, sizeof buffer));
}

}  // namespace zel_common::platform
