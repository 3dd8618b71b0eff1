// Making a new device id: from the host name when the built-in setting
// "allow-hostname-as-id" is "Y", otherwise from the MAC address. Keeps no state; the
// configuration store keeps and stores the id. Any thread may call these.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

#include "libs/zel_common/src/platform/net_identity.h"

namespace zel_common::config {

using platform::MacAddress;

// Where an id comes from; the platform layer in production, fakes in tests.
struct IdSources {
  std::function<tl::expected<std::optional<MacAddress>, std::error_code>()> mac_address;
  std::function<tl::expected<std::string, std::error_code>()> host_name;
  static IdSources system();
};

struct HostnameError {
  std::error_code code;
  std::string text;
};

// Bytes 2 to 5 as a big-endian number with its top three bits cleared, in decimal.
std::string auto_id_from_mac(const MacAddress& mac);

// The id made from the MAC address; none without one.
std::optional<std::string> get_auto_id(const IdSources& sources);

// The host name; an error when it cannot be read, is empty or is not UTF-8.
tl::expected<std::string, HostnameError> get_hostname(const IdSources& sources);

// A new device id; none when there is no MAC address and the host name is not used.
std::optional<std::string> gen_id(const IdSources& sources);

}  // namespace zel_common::config
