/*
 * Binds the connect settings to their sources, either the process-wide configuration or one given
 * store. The members are callables that query the source at each call, so later changes are seen.
 */
#include "libs/zel_common/src/connect_settings.h"

#include "libs/zel_common/src/options.h"
#include "libs/zel_common/src/proxy_settings.h"
#include "libs/zel_common/src/rendezvous_servers.h"

namespace zel_common {

ConnectSettings ConnectSettings::system() {
  return ConnectSettings{
      [] { return config::get_socks(); },
      [](std::string_view key) { return config::get_option(key); },
      [] { return config::get_rendezvous_server(); },
      &platform::Resolver::system(),
  };
}

// The lambdas hold the store by reference, and the server lookup builds its RendezvousServers
// afresh on each call. Names are still looked up through the system resolver.
ConnectSettings ConnectSettings::from_store(config::ConfigStore& store) {
  return ConnectSettings{
      [&store] { return config::get_socks(store); },
      [&store](std::string_view key) { return config::get_option(key, store); },
      [&store] { return config::RendezvousServers(store).get_rendezvous_server(); },
      &platform::Resolver::system(),
  };
}

}  // namespace zel_common
