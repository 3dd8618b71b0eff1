// Every module on top of the store used from several threads at once: the nested locks
// (Config, then Config2, then the device cache or the latency table) must never deadlock,
// and the results must stay whole.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "libs/zel_common/src/config/options.h"
#include "libs/zel_common/src/config/passwords.h"
#include "libs/zel_common/src/config/proxy_settings.h"
#include "libs/zel_common/src/config/rendezvous_servers.h"
#include "libs/zel_common/src/config/trusted_devices.h"
#include "tests/libs/zel_common/config/store_fixture.h"

namespace zel_common::config {
namespace {

using testing::SettingsGuard;
using testing::TestStore;

TEST(StoreUsersThreads, NestedLocksNeverDeadlock) {
  SettingsGuard guard;
  TestStore t;
  TrustedDevices trusted(t.store());
  Passwords passwords(t.store(), trusted);
  RendezvousServers servers(t.store(), "rs.example.test");
  constexpr int kRounds = 200;
  // Until they end, the first thread clears the devices with each new password and the third
  // puts back older devices, options or proxy with its whole copies of Config2; the threads
  // that set those go on until then, so that what they set last is what stays.
  std::atomic<int> overwriting = 2;
  const auto more = [&](int i) { return i < kRounds || overwriting > 0; };
  int last_device = 0;
  int last_option = 0;

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) passwords.set_permanent_password("pw" + std::to_string(i));
    --overwriting;
  });
  threads.emplace_back([&] {
    for (int i = 0; more(i); ++i) {
      trusted.set_trusted_devices({TrustedDevice{{uint8_t(i)}, t.now_ms, "id", "n", "p"}});
      trusted.remove_trusted_devices({{uint8_t(i + 1)}});
      last_device = uint8_t(i);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      Config2 c = t.store().get_config2();
      c.serial = i;
      t.store().set_config2(std::move(c));
      EXPECT_LE(trusted.get_trusted_devices().size(), 1u);
    }
    --overwriting;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      servers.update_latency(i % 2 ? "a.b" : "c.d", 100 + i % 7);
      EXPECT_GE(servers.get_online_state(), 0);
      EXPECT_FALSE(servers.get_rendezvous_server().empty());
      if (i % 50 == 0) servers.reset_online();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; more(i); ++i) {
      set_option("k", std::to_string(i % 3), t.store());
      set_socks(Socks5Server{"h:" + std::to_string(i % 2), "", ""}, t.store());
      EXPECT_EQ(passwords.get_salt().size(), 6u);
      passwords.update_temporary_password();
      EXPECT_EQ(passwords.temporary_password().size(), 6u);
      EXPECT_LE(get_options(t.store()).size(), 1u);  // a synced copy may drop "k"
      last_option = i;
    }
  });
  for (auto& th : threads) th.join();

  // What each thread set last is in force, and the file agrees.
  const auto check_left = [&](ConfigStore& store, TrustedDevices& devices, Passwords& pw) {
    EXPECT_EQ(pw.get_permanent_password(), "pw" + std::to_string(kRounds - 1));
    EXPECT_EQ(store.get_config2().serial, kRounds - 1);
    EXPECT_EQ(get_options(store), (OptionMap{{"k", std::to_string(last_option % 3)}}));
    EXPECT_EQ(get_socks(store), (Socks5Server{"h:" + std::to_string(last_option % 2), "", ""}));
    const TrustedDeviceList left = devices.get_trusted_devices();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].hwid, Bytes{uint8_t(last_device)});
  };
  {
    SCOPED_TRACE("in memory");
    check_left(t.store(), trusted, passwords);
  }
  t.open();
  TrustedDevices reopened_trusted(t.store());
  Passwords reopened(t.store(), reopened_trusted);
  {
    SCOPED_TRACE("reopened");
    check_left(t.store(), reopened_trusted, reopened);
  }
}

}  // namespace
}  // namespace zel_common::config
