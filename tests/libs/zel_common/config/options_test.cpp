#include "libs/zel_common/src/config/options.h"

#include <gtest/gtest.h>

#include "tests/libs/zel_common/config/store_fixture.h"

namespace zel_common::config {
namespace {

using testing::SettingsGuard;
using testing::TestStore;

void fill(SettingsMap& map, const OptionMap& values) {
  for (const auto& [k, v] : values) map.set(k, v);
}

void store_options(TestStore& t, const OptionMap& stored) {
  t.store().modify_config2([&](Config2& c) {
    c.options = stored;
    return true;
  });
  t.reset_writes();
}

TEST(Options, LookupGoesOverrideThenStoredThenDefault) {
  struct Case {
    const char* name;
    OptionMap override_map, stored, defaults;
    const char* key;
    const char* expected;
  };
  const Case kCases[] = {
      {"held nowhere", {}, {}, {}, "k", ""},
      {"held empty in storage", {}, {{"k", ""}}, {{"k", "d"}}, "k", ""},
      {"default only", {}, {}, {{"k", "d"}}, "k", "d"},
      {"stored beats default", {}, {{"k", "s"}}, {{"k", "d"}}, "k", "s"},
      {"override beats stored",
       {{"allow-websocket", "N"}},
       {{"allow-websocket", "Y"}},
       {},
       "allow-websocket",
       "N"},
      {"empty override hides stored", {{"k", ""}}, {{"k", "s"}}, {{"k", "d"}}, "k", ""},
      {"other keys do not leak", {{"a", "1"}}, {{"b", "2"}}, {{"c", "3"}}, "k", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SettingsGuard guard;
    TestStore t;
    fill(OVERRIDE_SETTINGS, c.override_map);
    fill(DEFAULT_SETTINGS, c.defaults);
    store_options(t, c.stored);
    EXPECT_EQ(get_option(c.key, t.store()), c.expected);

    // The merged map agrees with single lookups for every key of every layer.
    OptionMap merged = get_options(t.store());
    for (const OptionMap* layer : {&c.override_map, &c.stored, &c.defaults}) {
      for (const auto& [k, v] : *layer) {
        ASSERT_TRUE(merged.count(k)) << k;
        EXPECT_EQ(merged[k], get_option(k, t.store())) << k;
      }
    }
    EXPECT_EQ(t.writes("2"), 0);
  }
}

TEST(Options, LocalLookupUsesTheLocalLayers) {
  SettingsGuard guard;
  TestStore t;
  OVERRIDE_SETTINGS.set("k", "not-local");
  DEFAULT_LOCAL_SETTINGS.set("theme", "dark");
  OVERRIDE_LOCAL_SETTINGS.set("lang", "fr");
  local_set_option("enable-udp-punch", "N", t.store());
  EXPECT_EQ(local_get_option("theme", t.store()), "dark");
  EXPECT_EQ(local_get_option("lang", t.store()), "fr");
  EXPECT_EQ(local_get_option("enable-udp-punch", t.store()), "N");
  EXPECT_EQ(local_get_option("k", t.store()), "");
  EXPECT_EQ(get_option("enable-udp-punch", t.store()), "");
}

struct SetCase {
  const char* name;
  OptionMap override_map, defaults, stored;
  const char* key;
  const char* value;
  OptionMap expected_stored;
  int expected_writes;
};

const SetCase kSetCases[] = {
    {"new value stored", {}, {}, {}, "k", "v", {{"k", "v"}}, 1},
    {"same value writes nothing", {}, {}, {{"k", "v"}}, "k", "v", {{"k", "v"}}, 0},
    {"changed value stored", {}, {}, {{"k", "v"}}, "k", "w", {{"k", "w"}}, 1},
    {"empty removes", {}, {}, {{"k", "v"}, {"o", "1"}}, "k", "", {{"o", "1"}}, 1},
    {"empty for an absent key writes nothing", {}, {}, {{"o", "1"}}, "k", "", {{"o", "1"}}, 0},
    {"override-held key ignored", {{"k", "x"}}, {}, {{"k", "v"}}, "k", "w", {{"k", "v"}}, 0},
    {"override-held key ignored even when empty",
     {{"k", ""}},
     {},
     {{"k", "v"}},
     "k",
     "",
     {{"k", "v"}},
     0},
    {"default value not stored", {}, {{"k", "d"}}, {}, "k", "d", {}, 0},
    // The default value asked for must be the one in force: an older value goes.
    {"default value removes an older stored value",
     {},
     {{"k", "d"}},
     {{"k", "v"}},
     "k",
     "d",
     {},
     1},
    {"other than default stored", {}, {{"k", "d"}}, {}, "k", "D", {{"k", "D"}}, 1},
};

TEST(Options, SetOptionStoresOnlyWhatTheDeploymentLeavesOpen) {
  for (const auto& c : kSetCases) {
    SCOPED_TRACE(c.name);
    SettingsGuard guard;
    TestStore t;
    fill(OVERRIDE_SETTINGS, c.override_map);
    fill(DEFAULT_SETTINGS, c.defaults);
    store_options(t, c.stored);
    set_option(c.key, c.value, t.store());
    EXPECT_EQ(t.store().get_config2().options, c.expected_stored);
    EXPECT_EQ(t.writes("2"), c.expected_writes);
    if (c.override_map.empty()) {
      EXPECT_EQ(get_option(c.key, t.store()), c.value);
    }
  }
}

TEST(Options, LocalSetOptionFollowsTheSameRules) {
  for (const auto& c : kSetCases) {
    SCOPED_TRACE(c.name);
    SettingsGuard guard;
    TestStore t;
    fill(OVERRIDE_LOCAL_SETTINGS, c.override_map);
    fill(DEFAULT_LOCAL_SETTINGS, c.defaults);
    t.store().modify_local_config([&](LocalConfig& l) {
      l.options = c.stored;
      return true;
    });
    t.reset_writes();
    local_set_option(c.key, c.value, t.store());
    EXPECT_EQ(t.store().get_local_config().options, c.expected_stored);
    EXPECT_EQ(t.writes("_local"), c.expected_writes);
    EXPECT_EQ(t.writes("2"), 0);
  }
}

TEST(Options, LangDefaultIsStoredEmptyOnEveryCall) {
  SettingsGuard guard;
  TestStore t;
  local_set_option("lang", "de", t.store());
  local_set_option("lang", "default", t.store());
  local_set_option("lang", "default", t.store());
  EXPECT_EQ(t.writes("_local"), 3);
  OptionMap expected{{"lang", ""}};
  EXPECT_EQ(t.store().get_local_config().options, expected);

  // Where "default" is the deployment's default itself, it is not stored at all.
  DEFAULT_LOCAL_SETTINGS.set("lang", "default");
  t.reset_writes();
  local_set_option("lang", "default", t.store());
  EXPECT_EQ(t.store().get_local_config().options, OptionMap{});
  EXPECT_EQ(t.writes("_local"), 1);
  local_set_option("lang", "default", t.store());
  EXPECT_EQ(t.writes("_local"), 1);
}

TEST(Options, SetOptionsReplacesTheFilteredMap) {
  SettingsGuard guard;
  TestStore t;
  OVERRIDE_SETTINGS.set("fixed", "x");
  DEFAULT_SETTINGS.set("d", "dv");
  store_options(t, {{"old", "1"}, {"d", "custom"}});

  set_options({{"fixed", "y"}, {"d", "dv"}, {"e", ""}, {"n", "v"}}, t.store());
  OptionMap expected{{"e", ""}, {"n", "v"}};
  EXPECT_EQ(t.store().get_config2().options, expected);
  EXPECT_EQ(t.writes("2"), 1);
  // A stored empty value hides the default.
  DEFAULT_SETTINGS.set("e", "default-e");
  EXPECT_EQ(get_option("e", t.store()), "");

  // Equal after filtering: nothing written.
  set_options({{"fixed", "z"}, {"e", ""}, {"n", "v"}}, t.store());
  EXPECT_EQ(t.writes("2"), 1);

  // The stored options reach the file.
  t.open();
  EXPECT_EQ(t.store().get_config2().options, expected);
}

TEST(Options, ExtendAndCanBeStored) {
  SettingsGuard guard;
  OptionMap target{{"a", "1"}, {"b", "2"}};
  extend_options(target, {{"b", "3"}, {"c", "4"}});
  OptionMap expected{{"a", "1"}, {"b", "3"}, {"c", "4"}};
  EXPECT_EQ(target, expected);

  OVERRIDE_SETTINGS.set("o", "");
  DEFAULT_SETTINGS.set("d", "v");
  EXPECT_FALSE(option_can_be_stored(OVERRIDE_SETTINGS, "o", DEFAULT_SETTINGS, "anything"));
  EXPECT_FALSE(option_can_be_stored(OVERRIDE_SETTINGS, "d", DEFAULT_SETTINGS, "v"));
  EXPECT_TRUE(option_can_be_stored(OVERRIDE_SETTINGS, "d", DEFAULT_SETTINGS, "v "));
  EXPECT_TRUE(option_can_be_stored(OVERRIDE_SETTINGS, "d", DEFAULT_SETTINGS, ""));
}

}  // namespace
}  // namespace zel_common::config
