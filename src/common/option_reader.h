// A read-only view of the settings that the service core decides on. The handler and the
// options-change guard take one, so tests can supply their own values; store_option_reader()
// reads the process-wide configuration store. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

const OptionReader& store_option_reader();

}  // namespace libquorvane::common
