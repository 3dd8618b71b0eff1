/*
 * Checks how the first argument after the program name sorts a process into server, main or
 * neither. The server role needs exactly --server; the main role needs the argument to be missing
 * or not to start with two hyphens.
 */
#include "src/common/instance_flags.h"

#include <gtest/gtest.h>

namespace libquorvane::common {
namespace {

TEST(InstanceFlags, FirstArgumentDecidesTheRole) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool server;
    bool main;
  };
  // No row has both roles. "--" alone already rules out main, while "-" does not. A --server in
  // second place changes nothing.
  const Case kCases[] = {
      {"server", {"svc", "--server"}, true, false},
      {"no argument", {"svc"}, false, true},
      {"no arguments at all", {}, false, true},
      {"single hyphen", {"svc", "-"}, false, true},
      {"empty first argument", {"svc", ""}, false, true},
      {"plain word", {"svc", "server"}, false, true},
      {"single-hyphen option", {"svc", "-server"}, false, true},
      {"two hyphens", {"svc", "--"}, false, false},
      {"longer than --server", {"svc", "--server2"}, false, false},
      {"upper case", {"svc", "--SERVER"}, false, false},
      {"probe child", {"svc", "--check-hwcodec-config"}, false, false},
      {"--server second", {"svc", "x", "--server"}, false, true},
      {"--server second after an option", {"svc", "--tray", "--server"}, false, false},
      {"not UTF-8", {"svc", "--\xff"}, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_server_args(c.args), c.server);
    EXPECT_EQ(is_main_args(c.args), c.main);
  }
}

}  // namespace
}  // namespace libquorvane::common
