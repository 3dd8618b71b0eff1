#include "libs/zel_common/src/config/passwords.h"

#include <gtest/gtest.h>

#include <functional>

#include "libs/zel_common/src/config/options.h"
#include "libs/zel_common/src/config/proxy_settings.h"
#include "tests/libs/zel_common/config/store_fixture.h"

namespace zel_common::config {
namespace {

using quorvane::testing::LogCapture;
using testing::SettingsGuard;
using testing::TestStore;

// Hands out the given values in turn, then repeats them.
RandomSource sequence(std::vector<uint64_t> values) {
  auto next = std::make_shared<size_t>(0);
  return [values = std::move(values), next] { return values[(*next)++ % values.size()]; };
}

RandomSource counter() {
  auto n = std::make_shared<uint64_t>(0);
  return [n] { return (*n)++; };
}

bool all_in(std::string_view text, std::string_view set) {
  return text.find_first_not_of(set) == std::string_view::npos;
}

TEST(Passwords, RandomStringTakesOneDrawPerCharacterModuloTheSet) {
  // 2^64-1 mod 32 = 31 ('z'), mod 10 = 5; 33 mod 32 = 1 ('3').
  auto random = sequence({0, 33, UINT64_MAX, 9});
  EXPECT_EQ(random_string(4, ALPHANUMERIC_CHARSET, random), "23zb");
}

TEST(Passwords, CharacterSets) {
  EXPECT_EQ(ALPHANUMERIC_CHARSET.size(), 32u);
  EXPECT_EQ(ALPHANUMERIC_CHARSET.find_first_of("01lo"), std::string_view::npos);
  EXPECT_EQ(NUMERIC_CHARSET, "0123456789");
}

TEST(Passwords, TemporaryPasswordLengthAndCharacterSet) {
  struct Case {
    const char* name;
    const char* length_option;
    const char* numeric_option;
    size_t length;
    std::string_view set;
  };
  const Case kCases[] = {
      {"unset", "", "", 6, ALPHANUMERIC_CHARSET},
      {"ten", "10", "", 10, ALPHANUMERIC_CHARSET},
      {"eight numeric", "8", "Y", 8, NUMERIC_CHARSET},
      {"six spelled out", "6", "", 6, ALPHANUMERIC_CHARSET},
      {"nine", "9", "", 6, ALPHANUMERIC_CHARSET},
      {"leading zero", "08", "", 6, ALPHANUMERIC_CHARSET},
      {"trailing blank", "8 ", "", 6, ALPHANUMERIC_CHARSET},
      {"lower-case y is not numeric", "", "y", 6, ALPHANUMERIC_CHARSET},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SettingsGuard guard;
    TestStore t;
    TrustedDevices trusted(t.store());
    Passwords p(t.store(), trusted, counter());
    set_option("temporary-password-length", c.length_option, t.store());
    set_option("allow-numeric-one-time-password", c.numeric_option, t.store());
    std::string pw = p.generate_temporary_password();
    EXPECT_EQ(pw.size(), c.length);
    // A counting source walks the set from its start.
    EXPECT_EQ(pw, c.set.substr(0, c.length));
  }
}

TEST(Passwords, TemporaryPasswordStaysUntilUpdated) {
  SettingsGuard guard;
  TestStore t;
  TrustedDevices trusted(t.store());
  Passwords p(t.store(), trusted);  // the store's secure source
  std::string first = p.temporary_password();
  EXPECT_EQ(first.size(), 6u);
  EXPECT_TRUE(all_in(first, ALPHANUMERIC_CHARSET));
  EXPECT_EQ(p.temporary_password(), first);
  // The options of the moment apply at the next replacement only.
  set_option("temporary-password-length", "10", t.store());
  EXPECT_EQ(p.temporary_password(), first);
  p.update_temporary_password();
  std::string second = p.temporary_password();
  EXPECT_EQ(second.size(), 10u);
  EXPECT_EQ(p.temporary_password(), second);
  EXPECT_EQ(t.writes(""), 0);
}

TEST(Passwords, SaltIsMadeOnceAndStored) {
  SettingsGuard guard;
  TestStore t;
  TrustedDevices trusted(t.store());
  Passwords p(t.store(), trusted, sequence({31, 0, 1, 2, 3, 4}));
  t.store().get_config();
  t.reset_writes();
  EXPECT_EQ(p.get_salt(), "z23456");
  EXPECT_EQ(p.get_salt(), "z23456");
  EXPECT_EQ(t.writes(""), 1);
  p.set_salt("z23456");
  EXPECT_EQ(t.writes(""), 1);
  p.set_salt("other");
  EXPECT_EQ(t.writes(""), 2);
  t.open();
  TrustedDevices reopened_trusted(t.store());
  Passwords reopened(t.store(), reopened_trusted);
  EXPECT_EQ(reopened.get_salt(), "other");
}

TEST(Passwords, UnlockPinStoresOnChange) {
  SettingsGuard guard;
  TestStore t;
  TrustedDevices trusted(t.store());
  Passwords p(t.store(), trusted);
  EXPECT_EQ(p.get_unlock_pin(), "");
  p.set_unlock_pin("4711");
  p.set_unlock_pin("4711");
  EXPECT_EQ(t.writes("2"), 1);
  t.open();
  TrustedDevices reopened_trusted(t.store());
  Passwords reopened(t.store(), reopened_trusted);
  EXPECT_EQ(reopened.get_unlock_pin(), "4711");
}

TEST(Passwords, PermanentPasswordWithHardSetFallback) {
  struct Case {
    const char* name;
    const char* hard;  // nullptr: no hard-set entry
    const char* stored;
    const char* set;
    const char* in_force;
    bool stores;  // Config written and trusted devices cleared
  };
  const Case kCases[] = {
      {"nothing anywhere", nullptr, "", nullptr, "", false},
      {"hard-set shows through", "hard", "", nullptr, "hard", false},
      {"stored beats hard-set", "hard", "mine", nullptr, "mine", false},
      {"new value", nullptr, "", "new", "new", true},
      {"same value writes nothing", nullptr, "same", "same", "same", false},
      {"empty removes", "hard", "mine", "", "hard", true},
      {"hard-set value with none stored", "hard", "", "hard", "hard", false},
      // The hard-set value asked for must be the one in force.
      {"hard-set value clears a stored one", "hard", "mine", "hard", "hard", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SettingsGuard guard;
    TestStore t;
    if (c.hard) HARD_SETTINGS.set("password", c.hard);
    TrustedDevices trusted(t.store());
    Passwords p(t.store(), trusted);
    t.store().modify_config([&](Config& cfg) {
      cfg.password = c.stored;
      return true;
    });
    trusted.set_trusted_devices({TrustedDevice{{1, 2}, t.now_ms, "id", "n", "mac"}});
    t.reset_writes();

    if (c.set) p.set_permanent_password(c.set);
    EXPECT_EQ(p.get_permanent_password(), c.in_force);
    EXPECT_EQ(t.writes(""), c.stores ? 1 : 0);
    EXPECT_EQ(trusted.get_trusted_devices().size(), c.stores ? 0u : 1u);
    t.open();
    TrustedDevices reopened_trusted(t.store());
    Passwords reopened(t.store(), reopened_trusted);
    EXPECT_EQ(reopened.get_permanent_password(), c.in_force);
  }
}

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A secret stored as the empty text would be gone after a restart, so its set is refused.
TEST(Passwords, SecretsTooLongToStoreAreRefused) {
  struct Secret {
    const char* name;
    std::function<void(Passwords&, ConfigStore&, const std::string&)> set;
    std::function<std::string(Passwords&, ConfigStore&)> get;
  };
  const Secret kSecrets[] = {
      {"permanent password",
       [](Passwords& p, ConfigStore&, const std::string& v) { p.set_permanent_password(v); },
       [](Passwords& p, ConfigStore&) { return p.get_permanent_password(); }},
      {"unlock PIN", [](Passwords& p, ConfigStore&, const std::string& v) { p.set_unlock_pin(v); },
       [](Passwords& p, ConfigStore&) { return p.get_unlock_pin(); }},
      {"proxy password",
       [](Passwords&, ConfigStore& s, const std::string& v) {
         set_socks(Socks5Server{"socks5://10.0.0.9:1080", "u", v}, s);
       },
       [](Passwords&, ConfigStore& s) {
         auto socks = get_socks(s);
         return socks ? socks->password : std::string("(none)");
       }},
  };
  struct Case {
    const char* name;
    std::string value;
    bool refused;
  };
  const Case kCases[] = {
      {"128 characters", repeat("a", 128), false},
      {"129 characters", repeat("a", 129), true},
      {"128 two-byte characters", repeat("\xC3\xA9", 128), false},
      {"129 two-byte characters", repeat("\xC3\xA9", 129), true},
      {"far too long", repeat("x", 4096), true},
  };
  for (const auto& secret : kSecrets) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(secret.name) + ", " + c.name);
      SettingsGuard guard;
      TestStore t;
      const std::string old_value = "old-1234";
      {
        TrustedDevices trusted(t.store());
        Passwords p(t.store(), trusted);
        secret.set(p, t.store(), old_value);
        LogCapture log;
        secret.set(p, t.store(), c.value);
        EXPECT_EQ(secret.get(p, t.store()), c.refused ? old_value : c.value);
        EXPECT_EQ(log.contains(std::string("Refused to set the ") + secret.name +
                               ": longer than 128 characters"),
                  c.refused);
        EXPECT_FALSE(log.contains(c.value));
      }
      t.open();
      TrustedDevices trusted(t.store());
      Passwords reopened(t.store(), trusted);
      EXPECT_EQ(secret.get(reopened, t.store()), c.refused ? old_value : c.value);
    }
  }
}

TEST(Passwords, HideCmNeedsAllThreeOptions) {
  struct Case {
    const char* approve;
    const char* method;
    const char* allow;
    bool hidden;
  };
  const Case kCases[] = {
      {"password", "use-permanent-password", "Y", true},
      {"password", "use-temporary-password", "Y", false},
      {"click", "use-permanent-password", "Y", false},
      {"password", "use-permanent-password", "y", false},
      {"password", "use-permanent-password", "", false},
      {"", "", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.approve) + "/" + c.method + "/" + c.allow);
    SettingsGuard guard;
    TestStore t;
    TrustedDevices trusted(t.store());
    Passwords p(t.store(), trusted);
    set_option("approve-mode", c.approve, t.store());
    set_option("verification-method", c.method, t.store());
    set_option("allow-hide-cm", c.allow, t.store());
    EXPECT_EQ(p.hide_cm(), c.hidden);
  }
}

}  // namespace
}  // namespace zel_common::config
