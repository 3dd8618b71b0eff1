// An OptionReader over plain maps, for tests of code that decides on settings.
#pragma once

#include <map>

#include "src/common/option_reader.h"

namespace quorvane::testing {

class FakeOptionReader final : public libquorvane::common::OptionReader {
 public:
  // Tests fill these fields directly. Each call reads them afresh, so a change counts at once.
  std::map<std::string, std::string, std::less<>> options;
  std::map<std::string, std::string, std::less<>> local_options;
  std::string server;
  std::vector<std::string> servers;
  bool proxy = false;

  std::string option(std::string_view key) const override { return find(options, key); }
  std::string local_option(std::string_view key) const override { return find(local_options, key); }
  // Independent of servers: a test that needs both has to set both.
  std::string rendezvous_server() const override { return server; }
  std::vector<std::string> rendezvous_servers() const override { return servers; }
  bool proxy_configured() const override { return proxy; }

 private:
  // A missing key gives an empty string, so an unset option and one stored empty look alike.
  // std::less<> allows the search by string_view without a copy.
  static std::string find(const std::map<std::string, std::string, std::less<>>& map,
                          std::string_view key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
  }
};

}  // namespace quorvane::testing
