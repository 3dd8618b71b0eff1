#include "libs/zel_common/src/net/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace zel_common {
namespace {

TEST(HostPort, AddDefaultPort) {
  struct Case {
    const char* host;
    const char* want;
  };
  const Case kCases[] = {
      {"server", "server:21116"},
      {"192.0.2.1", "192.0.2.1:21116"},
      {"192.0.2.1:443", "192.0.2.1:443"},
      {"server:443", "server:443"},
      {"2001:db8::1", "[2001:db8::1]:21116"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"::1", "::1"},
      {"fe80::1%en0", "fe80::1%en0"},
      {"ab:12", "[ab:12]:21116"},
      {"", ":21116"},
      // A group of five hex digits is not a group: no match, has a colon.
      {"12345::1", "12345::1"},
      // Three colons in a row break the pattern.
      {"ab:::1", "ab:::1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(add_default_port(c.host), c.want);
  }
}

TEST(HostPort, Patterns) {
  struct Case {
    const char* text;
    bool v4;
    bool v6;
  };
  const Case kCases[] = {
      {"192.0.2.10", true, false},
      {"192.0.2.10:21116", true, false},
      {"255.255.255.255:0", true, false},
      {"001.02.0.99", true, false},
      {"256.0.0.1", false, false},
      {"1.2.3", false, false},
      {"1.2.3.4.5", false, false},
      {"1.2.3.4:", false, false},
      {"1.2.3.4:+5", false, false},
      {"1.2.3.4 ", false, false},
      {"1.2.3.1000", false, false},
      {"2001:db8::7", false, true},
      {"[2001:db8::7]:21116", false, true},
      {"[2001:db8::7]", false, false},
      {"[2001:db8::7]:", false, false},
      {"::1", false, false},
      {"1::", false, false},
      {"a:b", false, true},
      {"[a:b]:1x", false, false},
      {"", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(matches_ipv4_pattern(c.text), c.v4);
    EXPECT_EQ(matches_ipv6_pattern(c.text), c.v6);
  }
}

TEST(HostPort, LongInputIsLinear) {
  // Hundreds of kilobytes of groups: a backtracking matcher would take its time or its stack.
  std::string groups;
  for (int i = 0; i < 100000; ++i) groups += "ab:";
  EXPECT_FALSE(matches_ipv6_pattern(groups));
  EXPECT_TRUE(matches_ipv6_pattern(groups + "1"));
  EXPECT_FALSE(split_host_port(groups + "1"));
  EXPECT_EQ(add_default_port(groups + "1"), "[" + groups + "1]:21116");
}

TEST(HostPort, SplitHostPort) {
  struct Case {
    const char* text;
    bool found;
    const char* host;
    int32_t port;
  };
  const Case kCases[] = {
      {"192.0.2.10:21116", true, "192.0.2.10", 21116},
      {"name:1", true, "name", 1},
      {"name:+80", true, "name", 80},
      {"[2001:db8::7]:21116", true, "[2001:db8::7]", 21116},
      {"name:2147483647", true, "name", 2147483647},
      {"name:2147483648", false, "", 0},
      {"name:99999999999999999999999", false, "", 0},
      {"name:0", false, "", 0},
      {"name:-5", false, "", 0},
      {"name:abc", false, "", 0},
      {"name:", false, "", 0},
      {"name", false, "", 0},
      {"a:b:c", false, "", 0},
      // The bare IPv6 literal matches the pattern but has no brackets.
      {"2001:db8::7", false, "", 0},
      {"ab:12", false, "", 0},
      // Brackets without the IPv6 shape split at the colon like any name.
      {"[x]:5", true, "[x]", 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto got = split_host_port(c.text);
    ASSERT_EQ(got.has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ(got->first, c.host);
    EXPECT_EQ(got->second, c.port);
  }
}

TEST(HostPort, ParseNumbers) {
  EXPECT_EQ(parse_i32("-2147483648"), INT32_MIN);
  EXPECT_FALSE(parse_i32("-2147483649"));
  EXPECT_FALSE(parse_i32("+"));
  EXPECT_FALSE(parse_i32(""));
  EXPECT_EQ(parse_u16("+65535"), 65535);
  EXPECT_FALSE(parse_u16("65536"));
  EXPECT_FALSE(parse_u16("-1"));
  EXPECT_EQ(parse_u16("00080"), 80);
}

}  // namespace
}  // namespace zel_common
