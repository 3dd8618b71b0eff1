#include "libs/zel_common/src/net/connect_settings.h"

#include "libs/zel_common/src/config/options.h"
#include "libs/zel_common/src/config/proxy_settings.h"
#include "libs/zel_common/src/config/rendezvous_servers.h"

namespace zel_common {

ConnectSettings ConnectSettings::system() {
  return ConnectSettings{
      [] { return config::get_socks(); },
      [](std::string_view key) { return config::get_option(key); },
      [] { return config::get_rendezvous_server(); },
      &platform::Resolver::system(),
  };
}

ConnectSettings ConnectSettings::from_store(config::ConfigStore& store) {
  return ConnectSettings{
      [&store] { return config::get_socks(store); },
      [&store](std::string_view key) { return config::get_option(key, store); },
      [&store] { return config::RendezvousServers(store).get_rendezvous_server(); },
      &platform::Resolver::system(),
  };
}

}  // namespace zel_common
