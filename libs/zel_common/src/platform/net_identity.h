// What the device id is made from: the link-layer address of a network interface and the
// host name, as the operating system reports them. Any thread may call these.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace zel_common::platform {

using MacAddress = std::array<uint8_t, 6>;

// The six address bytes of the first interface in the system's interface list whose
// link-layer address is present and not all zero; none when no interface has one; an
// error when the list cannot be read.
tl::expected<std::optional<MacAddress>, std::error_code> read_mac_address();

// The host name bytes as gethostname gives them (up to the first zero byte, at most 255
// bytes); not checked for UTF-8.
tl::expected<std::string, std::error_code> read_host_name();

}  // namespace zel_common::platform
