#include "libs/zel_common/src/config/device_id.h"

#include <cstdint>

#include "libs/zel_common/src/config/config_paths.h"
#include "libs/zel_common/src/config/settings_maps.h"
#include "libs/zel_common/src/logger.h"
#include "libs/zel_common/src/text/utf8.h"

namespace zel_common::config {

namespace {
constexpr std::string_view kTarget = "zel_common::config";
}  // namespace

IdSources IdSources::system() {
  return IdSources{platform::read_mac_address, platform::read_host_name};
}

std::string auto_id_from_mac(const MacAddress& mac) {
  const uint32_t number =
      (static_cast<uint32_t>(mac[2]) << 24 | static_cast<uint32_t>(mac[3]) << 16 |
       static_cast<uint32_t>(mac[4]) << 8 | static_cast<uint32_t>(mac[5])) &
      0x1FFFFFFFu;
  return std::to_string(number);
}

std::optional<std::string> get_auto_id(const IdSources& sources) {
  if (!sources.mac_address) return std::nullopt;
  auto mac = sources.mac_address();
  if (!mac || !*mac) return std::nullopt;
  return auto_id_from_mac(**mac);
}

tl::expected<std::string, HostnameError> get_hostname(const IdSources& sources) {
  if (!sources.host_name) {
    const auto code = std::make_error_code(std::errc::function_not_supported);
    return tl::unexpected(HostnameError{code, code.message()});
  }
  auto name = sources.host_name();
  if (!name) return tl::unexpected(HostnameError{name.error(), name.error().message()});
  // An empty name would become an empty id, which every caller takes as "no id".
  if (name->empty()) {
    return tl::unexpected(
        HostnameError{std::make_error_code(std::errc::invalid_argument), "Hostname is empty"});
  }
  if (!is_valid_utf8(*name)) {
    return tl::unexpected(HostnameError{std::make_error_code(std::errc::illegal_byte_sequence),
                                        "Hostname not valid UTF-8"});
  }
  return std::move(*name);
}

std::optional<std::string> gen_id(const IdSources& sources) {
  const bool use_host_name = BUILTIN_SETTINGS.get("allow-hostname-as-id") == "Y";
  if (!use_host_name) return get_auto_id(sources);
  auto name = get_hostname(sources);
  if (!name) {
    LOG_WARN(kTarget, "Failed to get hostname, \"{}\", fallback to auto id", name.error().text);
    return get_auto_id(sources);
  }
  return replace_spaces_with_dashes(*name);
}

}  // namespace zel_common::config
