// The proxy in force: one fixed by the deployment's override map, else the one the user
// stored in Config2, else the deployment's default. Any thread.
#pragma once

#include <optional>
#include <string_view>

#include "libs/zel_common/src/config/config.h"
#include "libs/zel_common/src/config/config_records.h"
#include "libs/zel_common/src/config/settings_maps.h"

namespace zel_common::config {

// The proxy a settings map holds: present when it holds "proxy-url"; "proxy-username" and
// "proxy-password" default to empty text.
std::optional<Socks5Server> socks_from_settings(const OptionMap& map);
// True when DEFAULT_SETTINGS holds the key with exactly this value.
bool equal_to_default_setting(std::string_view key, std::string_view value);
// Whether set_socks stores `next` over `stored`, given DEFAULT_SETTINGS. A stored proxy is
// replaced by any different value (absent included); with none stored, a value equal key by
// key to the default proxy is not stored.
bool socks_should_store(const std::optional<Socks5Server>& stored,
                        const std::optional<Socks5Server>& next);

std::optional<Socks5Server> get_socks(ConfigStore& store = ConfigStore::global());
// Ignored while the override map holds "proxy-url", and refused for a password too long to
// store (refuse_unstorable); absent removes the stored proxy.
void set_socks(std::optional<Socks5Server> socks, ConfigStore& store = ConfigStore::global());

}  // namespace zel_common::config
