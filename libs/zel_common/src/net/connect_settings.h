// What the outgoing connects read on every call (the proxy in force, the options of the
// WebSocket rewrite, the current rendezvous server) and the resolver they look names up
// with. A seam so that tests run the connects against a store and a resolver of their own.
// Any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/zel_common/src/config/config.h"
#include "libs/zel_common/src/config/config_records.h"
#include "libs/zel_common/src/platform/resolver.h"

namespace zel_common {

struct ConnectSettings {
  std::function<std::optional<config::Socks5Server>()> get_socks;
  std::function<std::string(std::string_view key)> get_option;
  std::function<std::string()> get_rendezvous_server;
  platform::Resolver* resolver = &platform::Resolver::system();  // not owned

  // The process-wide store and rendezvous-server table.
  static ConnectSettings system();
  // REQUIRES: `store` outlives the result.
  static ConnectSettings from_store(config::ConfigStore& store);
};

}  // namespace zel_common
