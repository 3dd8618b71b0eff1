#include "libs/zel_common/src/config/proxy_settings.h"

#include "libs/zel_common/src/config/passwords.h"

namespace zel_common::config {

std::optional<Socks5Server> socks_from_settings(const OptionMap& map) {
  auto url = map.find("proxy-url");
  if (url == map.end()) return std::nullopt;
  Socks5Server s;
  s.proxy = url->second;
  if (auto it = map.find("proxy-username"); it != map.end()) s.username = it->second;
  if (auto it = map.find("proxy-password"); it != map.end()) s.password = it->second;
  return s;
}

bool equal_to_default_setting(std::string_view key, std::string_view value) {
  auto v = DEFAULT_SETTINGS.get(key);
  return v && *v == value;
}

bool socks_should_store(const std::optional<Socks5Server>& stored,
                        const std::optional<Socks5Server>& next) {
  if (stored) return !next || *next != *stored;
  if (!next) return false;
  return !(equal_to_default_setting("proxy-url", next->proxy) &&
           equal_to_default_setting("proxy-username", next->username) &&
           equal_to_default_setting("proxy-password", next->password));
}

std::optional<Socks5Server> get_socks(ConfigStore& store) {
  if (auto s = socks_from_settings(OVERRIDE_SETTINGS.snapshot())) return s;
  std::optional<Socks5Server> stored;
  store.read_config2([&](const Config2& c) { stored = c.socks; });
  if (stored) return stored;
  return socks_from_settings(DEFAULT_SETTINGS.snapshot());
}

void set_socks(std::optional<Socks5Server> socks, ConfigStore& store) {
  // A proxy the deployment fixes cannot be changed.
  if (OVERRIDE_SETTINGS.contains("proxy-url")) return;
  if (socks && refuse_unstorable("proxy password", socks->password)) return;
  store.modify_config2([&](Config2& c) {
    if (!socks_should_store(c.socks, socks)) return false;
    c.socks = std::move(socks);
    return true;
  });
}

}  // namespace zel_common::config
