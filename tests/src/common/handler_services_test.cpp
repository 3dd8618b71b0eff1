/*
 * Checks a group of separate helpers: user name, key fingerprint, UUIDs, switch-sides requests,
 * the video connection count and option defaults. Fakes supply the input where a function takes a
 * platform or an option reader. The switch-sides requests and the connection list outlive a single
 * test, so those tests depend on peer names of their own or on clearing up.
 */
#include "src/common/handler_services.h"

#include <gtest/gtest.h>

#include "tests/src/common/fake_option_reader.h"
#include "tests/src/platform/fake_platform.h"

namespace libquorvane::common {
namespace {

using quorvane::testing::FakeOptionReader;
using quorvane::testing::FakePlatform;

TEST(HandlerServices, ActiveUsernameFallsBackToUnknown) {
  struct Case {
    const char* name;
    std::optional<std::string> db_name;
    const char* expected;
  };
  // The explicit lengths keep the NULs, as std::string would otherwise stop at the first one. A
  // name of NULs alone is empty once they are cut, and so gives "unknown". The byte e9 starts a
  // UTF-8 sequence that is never completed.
  const Case kCases[] = {
      {"plain", "alice", "alice"},
      {"trailing NULs", std::string("bob\0\0", 5), "bob"},
      {"lookup failed", std::nullopt, "unknown"},
      {"empty name", "", "unknown"},
      {"only NULs", std::string("\0", 1), "unknown"},
      {"not UTF-8", "caf\xe9", "unknown"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.user_name = c.db_name;
    EXPECT_EQ(get_active_username(platform), c.expected);
  }
}

TEST(HandlerServices, FingerprintGroupsHexDigitsByFour) {
  EXPECT_EQ(pk_fingerprint({0x01, 0xab, 0xcd, 0xef, 0x10}), "01ab cdef 10");
  EXPECT_EQ(pk_fingerprint({}), "");
  EXPECT_EQ(pk_fingerprint({0x00, 0x0f}), "000f");
  // 32 bytes make 64 digits in 16 groups with 15 spaces between them: 64 + 15 = 79, with no space
  // at the end.
  const std::vector<uint8_t> key(32, 0xA5);
  const std::string fp = pk_fingerprint(key);
  EXPECT_EQ(fp.size(), 79u);
  EXPECT_EQ(fp.substr(0, 10), "a5a5 a5a5 ");
  EXPECT_EQ(fp.back(), '5');
}

TEST(HandlerServices, UuidIsVersionFourInCanonicalText) {
  const Uuid a = new_uuid_v4();
  const Uuid b = new_uuid_v4();
  EXPECT_NE(a, b);
  // The high half of byte 6 holds the version; the top two bits of byte 8 hold the variant, binary
  // 10.
  EXPECT_EQ(a[6] >> 4, 4);
  EXPECT_EQ(a[8] & 0xC0, 0x80);
  Uuid fixed{};
  // Gives byte i two equal hex digits, from 00 to ff at i = 15, so the text shows where each byte
  // went.
  for (size_t i = 0; i < fixed.size(); ++i) fixed[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(uuid_to_string(fixed), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(HandlerServices, SwitchSidesKeepsTheLatestRequestPerPeer) {
  const Uuid first = new_uuid_v4();
  const Uuid second = new_uuid_v4();
  record_switch_sides_uuid("peer-1", first);
  const auto before = find_switch_sides_request("peer-1");
  record_switch_sides_uuid("peer-1", second);
  const auto after = find_switch_sides_request("peer-1");
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->uuid, second);
  // Not strictly greater, since both requests may fall within one clock tick.
  EXPECT_GE(after->time, before->time);
  EXPECT_FALSE(find_switch_sides_request("peer-2").has_value());
}

TEST(HandlerServices, VideoConnectionCountCountsKindZero) {
  EXPECT_EQ(video_connection_count(), 0u);
  auto& list = active_connection_list();
  {
    // The lock ends with this block, leaving the mutex free while the count is taken.
    std::lock_guard lock(list.mutex);
    list.records = {{0}, {1}, {0}, {2}};
  }
  EXPECT_EQ(video_connection_count(), 2u);
  std::lock_guard lock(list.mutex);
  // Leaves the list empty again, as the first check of this test expects to find it.
  list.records.clear();
}

TEST(HandlerServices, PunchOptionsDefaultToOffAwayFromThePublicService) {
  struct Case {
    const char* name;
    const char* key;
    const char* stored;
    const char* server;
    const char* expected;
  };
  // For the two punch keys, an unset value reads as "N" on a self-hosted server and stays empty on
  // the public one. A stored value wins in both places, and other keys get no default.
  const Case kCases[] = {
      {"ipv6 unset, self-hosted", "enable-ipv6-punch", "", "10.0.0.5:21116", "N"},
      {"udp unset, self-hosted", "enable-udp-punch", "", "my.host:21116", "N"},
      {"ipv6 unset, public service", "enable-ipv6-punch", "", "rs-ny.quorvane.com:21116", ""},
      {"set Y, self-hosted", "enable-ipv6-punch", "Y", "10.0.0.5", "Y"},
      {"set N, public service", "enable-udp-punch", "N", "quorvane.com", "N"},
      {"other key unset", "theme", "", "10.0.0.5", ""},
      {"other key set", "theme", "dark", "10.0.0.5", "dark"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeOptionReader reader;
    // An empty stored value means that the key is left out of the map altogether.
    if (*c.stored) reader.local_options[c.key] = c.stored;
    reader.server = c.server;
    EXPECT_EQ(get_local_option_with_defaults(c.key, reader), c.expected);
  }
}

}  // namespace
}  // namespace libquorvane::common
