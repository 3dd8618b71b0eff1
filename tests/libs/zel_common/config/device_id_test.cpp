#include "libs/zel_common/src/config/device_id.h"

#include <gtest/gtest.h>

#include "libs/zel_common/src/config/settings_maps.h"
#include "tests/test_support.h"

namespace zel_common::config {
namespace {

using quorvane::testing::LogCapture;

using MacResult = tl::expected<std::optional<MacAddress>, std::error_code>;
using NameResult = tl::expected<std::string, std::error_code>;

IdSources sources(MacResult mac, NameResult name) {
  return IdSources{[mac] { return mac; }, [name] { return name; }};
}

const MacAddress kMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

class DeviceIdTest : public ::testing::Test {
 protected:
  ~DeviceIdTest() override { reset_settings_maps(); }
};

TEST_F(DeviceIdTest, IdFromMacAddress) {
  struct Case {
    const char* name;
    MacAddress mac;
    std::string id;
  };
  const Case kCases[] = {
      {"example", kMac, "36914261"},
      {"top three bits of the third byte dropped",
       {0xAA, 0xBB, 0xFF, 0xFF, 0xFF, 0xFF},
       "536870911"},
      {"first two bytes unused", {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01}, "1"},
      {"third byte 0xE0 is all top bits", {0, 0, 0xE0, 0x00, 0x01, 0x00}, "256"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auto_id_from_mac(c.mac), c.id);
    EXPECT_EQ(gen_id(sources(c.mac, "host")), c.id);
  }
}

TEST_F(DeviceIdTest, HostNameOnlyWhenSettingIsExactlyY) {
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    NameResult host;
    std::optional<std::string> id;
    bool warns;
  };
  const Case kCases[] = {
      {"Y uses the host name", "Y", std::string("My Mac"), "My-Mac", false},
      {"lower-case y", "y", std::string("My Mac"), "36914261", false},
      {"Yes", "Yes", std::string("My Mac"), "36914261", false},
      {"setting absent", std::nullopt, std::string("My Mac"), "36914261", false},
      {"host name unreadable", "Y", tl::unexpected(std::make_error_code(std::errc::io_error)),
       "36914261", true},
      {"host name not UTF-8", "Y", std::string("bad\xFF"), "36914261", true},
      {"empty host name", "Y", std::string(), "36914261", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    reset_settings_maps();
    if (c.setting) BUILTIN_SETTINGS.set("allow-hostname-as-id", *c.setting);
    LogCapture log;
    EXPECT_EQ(gen_id(sources(kMac, c.host)), c.id);
    EXPECT_EQ(log.contains("fallback to auto id"), c.warns);
  }
}

TEST_F(DeviceIdTest, WarningQuotesTheHostNameError) {
  BUILTIN_SETTINGS.set("allow-hostname-as-id", "Y");
  LogCapture log;
  gen_id(sources(kMac, std::string("bad\xFF")));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message,
            "Failed to get hostname, \"Hostname not valid UTF-8\", fallback to auto id");
  EXPECT_EQ(log.lines()[0].level, log::Level::Warn);
  EXPECT_EQ(log.lines()[0].target, "zel_common::config");
}

TEST_F(DeviceIdTest, NoMacAddressGivesNoId) {
  EXPECT_EQ(gen_id(sources(std::optional<MacAddress>(), "host")), std::nullopt);
  EXPECT_EQ(
      gen_id(sources(tl::unexpected(std::make_error_code(std::errc::permission_denied)), "host")),
      std::nullopt);
  BUILTIN_SETTINGS.set("allow-hostname-as-id", "Y");
  EXPECT_EQ(gen_id(sources(std::optional<MacAddress>(), std::string())), std::nullopt);
}

}  // namespace
}  // namespace zel_common::config
