#include "src/common/option_reader.h"

#include "libs/zel_common/src/options.h"
#include "libs/zel_common/src/proxy_settings.h"
#include "libs/zel_common/src/rendezvous_servers.h"

namespace libquorvane::common {

namespace {

namespace cfg = zel_common::config;

class StoreOptionReader final : public OptionReader {
 public:
  std::string option(std::string_view key) const override { return cfg::get_option(key); }
  std::string local_option(std::string_view key) const override {
    return cfg::local_get_option(key);
  }
  std::string rendezvous_server() const override { return cfg::get_rendezvous_server(); }
  std::vector<std::string> rendezvous_servers() const override {
    return cfg::get_rendezvous_servers();
  }
  bool proxy_configured() const override { return cfg::get_socks().has_value(); }
};

}  // namespace

const OptionReader& store_option_reader() {
  static const StoreOptionReader reader;
  return reader;
}

}  // namespace libquorvane::common
