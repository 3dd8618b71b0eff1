#include "libs/zel_common/src/config/config_json.h"

#include <gtest/gtest.h>

#include <string>

namespace zel_common::config {
namespace {

using json::JsonTextReader;

TEST(ConfigJson, WritesRecordsInFieldOrder) {
  Config with_id;
  with_id.id = "123";
  with_id.key_pair.secret_key = {1, 255};
  with_id.keys_confirmed = {{"b", false}, {"a", true}};
  Config without_id = with_id;
  without_id.id.clear();
  Config2 config2;
  config2.nat_type = -1;
  config2.socks = Socks5Server{"h:1", "u", "p\""};
  config2.options = {{"direct-server", "Y"}};

  struct Case {
    const char* name;
    std::string written;
    const char* expected;
  };
  auto config_text = [](const Config& c) {
    std::string out;
    serialize_config_json(out, c);
    return out;
  };
  auto config2_text = [](const Config2& c) {
    std::string out;
    serialize_config2_json(out, c);
    return out;
  };
  auto socks_text = [](const std::optional<Socks5Server>& s) {
    std::string out;
    serialize_socks5_server_option(out, s);
    return out;
  };
  const Case kCases[] = {
      {"default Config", config_text(Config{}),
       R"({"enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}})"},
      {"Config with id", config_text(with_id),
       R"({"id":"123","enc_id":"","password":"","salt":"","key_pair":[[1,255],[]],"key_confirmed":false,"keys_confirmed":{"a":true,"b":false}})"},
      {"Config without id", config_text(without_id),
       R"({"enc_id":"","password":"","salt":"","key_pair":[[1,255],[]],"key_confirmed":false,"keys_confirmed":{"a":true,"b":false}})"},
      {"default Config2", config2_text(Config2{}),
       R"({"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{}})"},
      {"Config2 with proxy", config2_text(config2),
       R"({"rendezvous_server":"","nat_type":-1,"serial":0,"unlock_pin":"","trusted_devices":"","socks":{"proxy":"h:1","username":"u","password":"p\""},"options":{"direct-server":"Y"}})"},
      {"empty proxy", socks_text(Socks5Server{}), R"({"proxy":"","username":"","password":""})"},
      {"no proxy", socks_text(std::nullopt), "null"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.expected);
  }
}

TEST(ConfigJson, ReadersTakeTheSourceAtTheValue) {
  Config config;
  config.id = "i";
  config.key_confirmed = true;
  config.keys_confirmed = {{"k", true}};
  Config2 config2;
  config2.serial = 7;
  config2.socks = Socks5Server{"h", "", ""};
  std::string text = "[";
  serialize_config_json(text, config);
  text += ",";
  serialize_config2_json(text, config2);
  text += "]";

  JsonTextReader reader(text);
  auto pair = sync_config_from_json(reader);
  ASSERT_TRUE(pair) << pair.error().message;
  EXPECT_EQ(pair->first, config);
  EXPECT_EQ(pair->second, config2);
  EXPECT_TRUE(reader.finish());

  JsonTextReader null_proxy("null");
  auto none = socks5_server_from_json(null_proxy);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace zel_common::config
