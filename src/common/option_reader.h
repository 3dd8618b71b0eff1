// A read-only view of the settings that the service core decides on. The handler and the
// options-change guard take one, so tests can supply their own values; store_option_reader()
// reads the process-wide configuration store. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/zel_common/src/config/config.h"
#include "libs/zel_common/src/config/rendezvous_servers.h"

namespace libquorvane::common {

class OptionReader {
 public:
  virtual ~OptionReader() = default;
  virtual std::string option(std::string_view key) const = 0;        // empty when unset
  virtual std::string local_option(std::string_view key) const = 0;  // empty when unset
  virtual std::string rendezvous_server() const = 0;
  virtual std::vector<std::string> rendezvous_servers() const = 0;
  virtual bool proxy_configured() const = 0;
};

// Reads one store and its rendezvous servers; holds references, so both must outlive it.
class StoreOptionReader final : public OptionReader {
 public:
  StoreOptionReader(zel_common::config::ConfigStore& store,
                    const zel_common::config::RendezvousServers& servers)
      : store_(store), servers_(servers) {}

  std::string option(std::string_view key) const override;
  std::string local_option(std::string_view key) const override;
  std::string rendezvous_server() const override;
  std::vector<std::string> rendezvous_servers() const override;
  bool proxy_configured() const override;

 private:
  zel_common::config::ConfigStore& store_;
  const zel_common::config::RendezvousServers& servers_;
};

// A StoreOptionReader over the process-wide store.
const OptionReader& store_option_reader();

}  // namespace libquorvane::common
