#include "libs/zel_common/src/net/proxy_url.h"

#include <gtest/gtest.h>

#include <string>

namespace zel_common::proxy {
namespace {

TEST(ProxyUrl, Parses) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;  // nullptr: none
    int port;          // -1: none
    const char* user;
    const char* password;  // nullptr: none
  };
  const Case kCases[] = {
      {"http://10.0.0.5:3128", "http", "10.0.0.5", 3128, "", nullptr},
      {"HTTP://Proxy.Example:3128/", "http", "proxy.example", 3128, "", nullptr},
      {"http://proxy.example:80", "http", "proxy.example", -1, "", nullptr},
      {"https://proxy.example:443", "https", "proxy.example", -1, "", nullptr},
      {"https://proxy.example:80", "https", "proxy.example", 80, "", nullptr},
      {"socks5://192.0.2.7:1080", "socks5", "192.0.2.7", 1080, "", nullptr},
      {"socks5://192.0.2.7", "socks5", "192.0.2.7", -1, "", nullptr},
      {"socks5://[2001:DB8::1]:1080", "socks5", "[2001:db8::1]", 1080, "", nullptr},
      {"socks5://Name.Example:1", "socks5", "Name.Example", 1, "", nullptr},
      {"http://us%65r:p%40ss@h:1", "http", "h", 1, "us%65r", "p%40ss"},
      {"http://user@h:1", "http", "h", 1, "user", nullptr},
      {"http://user:@h:1", "http", "h", 1, "user", nullptr},
      {"http://:pw@h:1", "http", "h", 1, "", "pw"},
      {"http://pr%6Fxy:1", "http", "proxy", 1, "", nullptr},
      {"http://h:", "http", "h", -1, "", nullptr},
      {"localhost:1080", "localhost", nullptr, -1, "", nullptr},
      {"ftp://files.example", "ftp", "files.example", -1, "", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto u = parse_url(c.text);
    ASSERT_TRUE(u) << u.error().description;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host.has_value(), c.host != nullptr);
    if (c.host && u->host) {
      EXPECT_EQ(*u->host, c.host);
    }
    EXPECT_EQ(u->port.has_value(), c.port >= 0);
    if (c.port >= 0 && u->port) {
      EXPECT_EQ(*u->port, c.port);
    }
    EXPECT_EQ(u->username, c.user);
    EXPECT_EQ(u->password.has_value(), c.password != nullptr);
    if (c.password && u->password) {
      EXPECT_EQ(*u->password, c.password);
    }
  }
}

TEST(ProxyUrl, Refuses) {
  struct Case {
    const char* text;
    ParserError error;
  };
  const Case kCases[] = {
      {"192.0.2.7:1080", url_error::kRelativeUrlWithoutBase},
      {"[2001:db8::1]:1080", url_error::kRelativeUrlWithoutBase},
      {"", url_error::kRelativeUrlWithoutBase},
      {"//host:1", url_error::kRelativeUrlWithoutBase},
      {"http://h:65536", url_error::kInvalidPort},
      {"http://h:99999999999999999999", url_error::kInvalidPort},
      {"http://h:1x", url_error::kInvalidPort},
      {"http://[2001:db8::1:1080", url_error::kInvalidIpv6Address},
      {"http://[zz::1]:1080", url_error::kInvalidIpv6Address},
      {"http://:3128", url_error::kEmptyHost},
      {"http://a b:1", url_error::kInvalidDomainCharacter},
      {"http://a%20b:1", url_error::kInvalidDomainCharacter},
      {"http://h%C3%A9:1", url_error::kIdnaError},
      {"http://h:1/a b", url_error::kInvalidSyntax},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto u = parse_url(c.text);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), c.error);
  }
}

TEST(ProxyUrl, SerializedFormLowersTheScheme) {
  const auto u = parse_url("User:pw@Host:1080");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "user");
  EXPECT_EQ(u->serialized, "user:pw@Host:1080");
}

}  // namespace
}  // namespace zel_common::proxy
