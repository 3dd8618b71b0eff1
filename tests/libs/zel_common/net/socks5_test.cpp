#include "libs/zel_common/src/net/socks5.h"

#include <gtest/gtest.h>

#include <string>

namespace zel_common::proxy::socks5 {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int v : b) out.push_back(static_cast<char>(v));
  return out;
}

TEST(Socks5, Targets) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
    const char* host;
    uint16_t port;
    std::string request;
  };
  const std::string name255(255, 'n');
  const std::string name256(256, 'n');
  const Case kCases[] = {
      {"192.0.2.9:21116", nullptr, "192.0.2.9", 21116,
       bytes({5, 1, 0, 1, 192, 0, 2, 9, 0x52, 0x7c})},
      {"[2001:db8::7]:21116", nullptr, "[2001:db8::7]", 21116,
       bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0x52,
              0x7c})},
      {"rs.example:80", nullptr, "rs.example", 80,
       bytes({5, 1, 0, 3, 10}) + "rs.example" + bytes({0, 80})},
      // A name that merely looks like an address goes to the proxy as a name.
      {"192.0.2.9:+80", nullptr, "192.0.2.9", 80, bytes({5, 1, 0, 3, 9}) + "192.0.2.9" + bytes({0, 80})},
      {"a:b:443", nullptr, "a:b", 443, bytes({5, 1, 0, 3, 3}) + "a:b" + bytes({1, 0xbb})},
      {"no-port", "Target address is invalid: invalid address format", "", 0, ""},
      {"name:65536", "Target address is invalid: invalid address format", "", 0, ""},
      {"name:", "Target address is invalid: invalid address format", "", 0, ""},
      {"[::1]", "Target address is invalid: invalid address format", "", 0, ""},
      {"", "Target address is invalid: invalid address format", "", 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto t = parse_target(c.text);
    if (c.error) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(t) << t.error().text;
    EXPECT_EQ(target_host(*t), c.host);
    EXPECT_EQ(target_port(*t), c.port);
    EXPECT_EQ(connect_request(*t), c.request);
  }
  EXPECT_TRUE(parse_target(name255 + ":1"));
  const auto overlong = parse_target(name256 + ":1");
  ASSERT_FALSE(overlong);
  EXPECT_EQ(overlong.error().text, "Target address is invalid: overlong domain");
}

TEST(Socks5, AuthValues) {
  const std::string s255(255, 'x');
  const std::string s256(256, 'x');
  struct Case {
    std::string user;
    std::string pass;
    const char* error;
  };
  const Case kCases[] = {
      {"u", "p", nullptr},
      {s255, s255, nullptr},
      {"", "p", "Invalid auth values: username length should between 1 to 255"},
      {s256, "p", "Invalid auth values: username length should between 1 to 255"},
      {"u", "", "Invalid auth values: password length should between 1 to 255"},
      {"u", s256, "Invalid auth values: password length should between 1 to 255"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.user.size() * 1000 + c.pass.size());
    const auto r = check_auth_values(c.user, c.pass);
    EXPECT_EQ(r.has_value(), c.error == nullptr);
    if (c.error) {
      EXPECT_EQ(r.error().text, c.error);
    }
  }
  EXPECT_EQ(password_request("ab", "xyz"), bytes({1, 2, 'a', 'b', 3, 'x', 'y', 'z'}));
  EXPECT_EQ(greeting(false), bytes({5, 1, 0}));
  EXPECT_EQ(greeting(true), bytes({5, 2, 0, 2}));
}

TEST(Socks5, MethodAndPasswordReplies) {
  struct Case {
    std::string reply;
    bool with_password;
    const char* error;
  };
  const Case kCases[] = {
      {bytes({5, 0}), false, nullptr},
      {bytes({5, 0}), true, nullptr},
      {bytes({5, 2}), true, nullptr},
      {bytes({5, 2}), false, "Authorization required"},
      {bytes({5, 0xff}), true, "No acceptable auth methods"},
      {bytes({5, 1}), true, "Unknown auth method"},
      {bytes({4, 0}), false, "Invalid response version"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.reply) + (c.with_password ? " with" : " without"));
    const auto r = check_method_reply(c.reply, c.with_password);
    EXPECT_EQ(r.has_value(), c.error == nullptr);
    if (c.error) {
      EXPECT_EQ(r.error().text, c.error);
    }
  }
  EXPECT_TRUE(check_password_reply(bytes({1, 0})));
  EXPECT_EQ(check_password_reply(bytes({1, 1})).error().text, "Password auth failure, code: 1");
  EXPECT_EQ(check_password_reply(bytes({1, 255})).error().text, "Password auth failure, code: 255");
  EXPECT_EQ(check_password_reply(bytes({5, 0})).error().text, "Invalid response version");
}

TEST(Socks5, ConnectReplies) {
  struct Case {
    std::string head;
    const char* error;
  };
  const Case kCases[] = {
      {bytes({5, 1, 0, 1}), "General SOCKS server failure"},
      {bytes({5, 2, 0, 1}), "Connection not allowed by ruleset"},
      {bytes({5, 3, 0, 1}), "Network unreachable"},
      {bytes({5, 4, 0, 1}), "Host unreachable"},
      {bytes({5, 5, 0, 1}), "Connection refused"},
      {bytes({5, 6, 0, 1}), "TTL expired"},
      {bytes({5, 7, 0, 1}), "Command not supported"},
      {bytes({5, 8, 0, 1}), "Address type not supported"},
      {bytes({5, 9, 0, 1}), "Unknown error"},
      {bytes({5, 0xff, 0, 1}), "Unknown error"},
      {bytes({4, 0, 0, 1}), "Invalid response version"},
      {bytes({5, 0, 1, 1}), "Invalid reserved byte"},
      {bytes({5, 0, 0, 2}), "Unknown address type"},
      {bytes({5, 0, 0, 0}), "Unknown address type"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    const auto r = connect_reply_length(c.head);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
  }
  EXPECT_EQ(connect_reply_length(""), 4u);
  EXPECT_EQ(connect_reply_length(bytes({5, 0})), 4u);
  EXPECT_EQ(connect_reply_length(bytes({5, 0, 0, 1})), 10u);
  EXPECT_EQ(connect_reply_length(bytes({5, 0, 0, 4})), 22u);
  EXPECT_EQ(connect_reply_length(bytes({5, 0, 0, 3})), 5u);
  EXPECT_EQ(connect_reply_length(bytes({5, 0, 0, 3, 7})), 14u);
  EXPECT_EQ(connect_reply_length(bytes({5, 0, 0, 3, 0})), 7u);
}

}  // namespace
}  // namespace zel_common::proxy::socks5
