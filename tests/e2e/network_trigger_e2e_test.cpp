// The network-test trigger in this process against a stand-in main application on the
// product's fixed socket /tmp/<App>/ipc, which is shared by every checkout: hence E2eLock.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "libs/zel_common/src/config/config_paths.h"
#include "libs/zel_common/src/config/options.h"
#include "libs/zel_common/src/config/proxy_settings.h"
#include "libs/zel_common/src/config/rendezvous_servers.h"
#include "src/common/nat_test.h"
#include "src/common/network_trigger.h"
#include "tests/e2e/service_process.h"
#include "tests/src/ipc/fake_main_app.h"
#include "tests/test_support.h"

namespace quorvane::testing {
namespace {

namespace cfg = zel_common::config;
using namespace std::chrono_literals;

class NetworkTrigger : public ::testing::Test {
 protected:
  NetworkTrigger() { main_socket_ = cfg::ipc_path(""); }

  E2eLock lock_;
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().native()};
  ScopedEnv stun_env_{"QUORVANE_STUN_SERVERS", "[::1]:9"};
  std::string main_socket_;
};

TEST_F(NetworkTrigger, ChangedFlagAsksTheMainApplicationAndTakesTheShortCut) {
  // The store is process-wide: an earlier run left its answer there.
  cfg::set_option("allow-websocket", "");
  cfg::set_nat_type(0);
  FakeMainApp app(main_socket_, {framed(R"({"t":"SocksWs","c":[null,"Y"]})")});
  ASSERT_TRUE(app.ok());
  ASSERT_EQ(cfg::get_nat_type(), 0);
  libquorvane::common::test_network_if_direct_changed(true);  // direct before and now
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app.connections(), 0);

  // Direct now, but not before: the main application's answer switches WebSocket on, and
  // the test stores SYMMETRIC without a connection.
  libquorvane::common::test_network_if_direct_changed(false);
  for (int i = 0; i < 300 && cfg::get_nat_type() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cfg::get_nat_type(), 2);
  EXPECT_EQ(cfg::get_option("allow-websocket"), "Y");
  EXPECT_EQ(app.connections(), 1);
  for (int i = 0; i < 300 && libquorvane::common::NAT_TEST_RUNNING; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(libquorvane::common::NAT_TEST_RUNNING.load());
}

}  // namespace
}  // namespace quorvane::testing
