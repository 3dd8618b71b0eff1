#include "src/common/option_reader.h"

#include "libs/zel_common/src/config/options.h"
#include "libs/zel_common/src/config/proxy_settings.h"
#include "libs/zel_common/src/config/rendezvous_servers.h"

namespace libquorvane::common {

namespace cfg = zel_common::config;

std::string StoreOptionReader::option(std::string_view key) const {
  return cfg::get_option(key, store_);
}
std::string StoreOptionReader::local_option(std::string_view key) const {
  return cfg::local_get_option(key, store_);
}
std::string StoreOptionReader::rendezvous_server() const {
  return servers_.get_rendezvous_server();
}
std::vector<std::string> StoreOptionReader::rendezvous_servers() const {
  return servers_.get_rendezvous_servers();
}
bool StoreOptionReader::proxy_configured() const {
  // Presence is what counts; the contents of the proxy settings are not looked at.
  return cfg::get_socks(store_).has_value();
}

const OptionReader& store_option_reader() {
  // Built once, on the first call, even when several threads arrive together.
  static const StoreOptionReader reader(cfg::ConfigStore::global(),
                                        cfg::RendezvousServers::global());
  return reader;
}

}  // namespace libquorvane::common
