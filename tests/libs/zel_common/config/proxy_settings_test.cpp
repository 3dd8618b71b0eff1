#include "libs/zel_common/src/config/proxy_settings.h"

#include <gtest/gtest.h>

#include "tests/libs/zel_common/config/store_fixture.h"

namespace zel_common::config {
namespace {

using testing::SettingsGuard;
using testing::TestStore;

using Socks = std::optional<Socks5Server>;

const Socks5Server kStored{"socks5://10.0.0.1:1080", "u", "p"};
const Socks5Server kDefault{"http://proxy.example:3128", "du", "dp"};

void fill(SettingsMap& map, const OptionMap& values) {
  for (const auto& [k, v] : values) map.set(k, v);
}

const OptionMap kFullDefault{
    {"proxy-url", kDefault.proxy}, {"proxy-username", "du"}, {"proxy-password", "dp"}};

TEST(ProxySettings, SetSocksDecisionTable) {
  struct Case {
    const char* name;
    OptionMap defaults;
    Socks stored;
    Socks next;
    bool stores;
  };
  const Case kCases[] = {
      {"present, absent: removed", {}, kStored, std::nullopt, true},
      {"present, equal: nothing", {}, kStored, kStored, false},
      {"present, other password", {}, kStored, Socks5Server{kStored.proxy, "u", "q"}, true},
      {"present, other proxy", {}, kStored, Socks5Server{"socks5://h:1", "u", "p"}, true},
      {"present, equal to the default: stored", kFullDefault, kStored, kDefault, true},
      {"absent, absent: nothing", {}, std::nullopt, std::nullopt, false},
      {"absent, equal to the default: nothing", kFullDefault, std::nullopt, kDefault, false},
      {"absent, one field off the default", kFullDefault, std::nullopt,
       Socks5Server{kDefault.proxy, "du", "other"}, true},
      {"absent, no default", {}, std::nullopt, kStored, true},
      // A key the default map lacks never counts as equal.
      {"absent, default without user and password",
       {{"proxy-url", kDefault.proxy}},
       std::nullopt,
       Socks5Server{kDefault.proxy, "", ""},
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SettingsGuard guard;
    TestStore t;
    fill(DEFAULT_SETTINGS, c.defaults);
    t.store().modify_config2([&](Config2& cfg) {
      cfg.socks = c.stored;
      return true;
    });
    t.reset_writes();

    EXPECT_EQ(socks_should_store(c.stored, c.next), c.stores);
    set_socks(c.next, t.store());
    EXPECT_EQ(t.writes("2"), c.stores ? 1 : 0);
    EXPECT_EQ(t.store().get_config2().socks, c.stores ? c.next : c.stored);
  }
}

TEST(ProxySettings, OverrideFixesTheProxy) {
  SettingsGuard guard;
  TestStore t;
  OVERRIDE_SETTINGS.set("proxy-url", "");
  fill(DEFAULT_SETTINGS, kFullDefault);
  set_socks(kStored, t.store());
  set_socks(std::nullopt, t.store());
  EXPECT_EQ(t.writes("2"), 0);
  EXPECT_EQ(get_socks(t.store()), (Socks5Server{"", "", ""}));
}

TEST(ProxySettings, GetSocksTakesOverrideThenStoredThenDefault) {
  struct Case {
    const char* name;
    OptionMap override_map, defaults;
    Socks stored;
    Socks expected;
  };
  const Case kCases[] = {
      {"nothing", {}, {}, std::nullopt, std::nullopt},
      {"default only", {}, kFullDefault, std::nullopt, kDefault},
      {"url-only default", {}, {{"proxy-url", "h:1"}}, std::nullopt, Socks5Server{"h:1", "", ""}},
      {"stored beats default", {}, kFullDefault, kStored, kStored},
      {"override beats stored",
       {{"proxy-url", "o:1"}, {"proxy-password", "op"}},
       kFullDefault,
       kStored,
       Socks5Server{"o:1", "", "op"}},
      {"user name without url is no proxy",
       {{"proxy-username", "x"}},
       {},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SettingsGuard guard;
    TestStore t;
    fill(OVERRIDE_SETTINGS, c.override_map);
    fill(DEFAULT_SETTINGS, c.defaults);
    t.store().modify_config2([&](Config2& cfg) {
      cfg.socks = c.stored;
      return true;
    });
    EXPECT_EQ(get_socks(t.store()), c.expected);
  }
}

TEST(ProxySettings, RemovedProxyFallsBackToDefaultAndSurvivesRestart) {
  SettingsGuard guard;
  TestStore t;
  fill(DEFAULT_SETTINGS, kFullDefault);
  set_socks(kStored, t.store());
  t.open();
  EXPECT_EQ(get_socks(t.store()), kStored);
  set_socks(std::nullopt, t.store());
  t.open();
  EXPECT_EQ(get_socks(t.store()), kDefault);
  EXPECT_EQ(t.writes("2"), 2);
}

}  // namespace
}  // namespace zel_common::config
