/*
 * Parses JSON text and inspects the resulting tree, pairing each object name in keys with the
 * value at the same index of items, then checks that malformed or too deeply nested text yields no
 * value.
 */
#include "libs/zel_common/src/json_value.h"

#include <gtest/gtest.h>

namespace zel_common::json {
namespace {

TEST(JsonValue, ParsesStrictJson) {
  auto v = parse(" {\"a\":[1,-0,2.5e3,true,false,null],\"a\":\"\\u00e9\\ud83d\\ude00\\/\"} ");
  ASSERT_TRUE(v) << v.error();
  ASSERT_TRUE(v->is_object());
  ASSERT_EQ(v->keys, (std::vector<std::string>{"a", "a"}));  // repeated names kept in order
  const Value& arr = v->items[0];
  ASSERT_EQ(arr.items.size(), 6u);
  EXPECT_EQ(as_int64(arr.items[0]), 1);
  EXPECT_EQ(as_int64(arr.items[1]), 0);
  // 2.5e3 equals 2500, yet as_int64 gives nothing for this spelling; the text field still holds it
  // as written.
  EXPECT_EQ(as_int64(arr.items[2]), std::nullopt);
  EXPECT_EQ(arr.items[2].text, "2.5e3");
  EXPECT_TRUE(arr.items[3].boolean);
  EXPECT_EQ(arr.items[5].kind, Value::Kind::Null);
  // The surrogate pair d83d, de00 joins into one code point, stored as the four UTF-8 bytes f0 9f
  // 98 80.
  EXPECT_EQ(v->items[1].text, "\xc3\xa9\xf0\x9f\x98\x80/");
}

TEST(JsonValue, Rejects) {
  const char* kBad[] = {"",         "01",         "1.",          "-",
                        "+1",       ".5",         "1e",          "[1,]",
                        "{\"a\"}",  "{\"a\":1,}", "[1 2]",       "\"a",
                        "\"\t\"",   "\"\\x\"",    "\"\\udc00\"", "\"\\ud800x\"",
                        "\"\xff\"", "nul",        "true x",      "{1:2}"};
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse(text));
  }
}

TEST(JsonValue, DeepNestingIsRefusedNotACrash) {
  std::string deep(100000, '[');
  EXPECT_FALSE(parse(deep + std::string(100000, ']')));
  // Exactly kMaxDepth open brackets must still parse, so the limit is inclusive.
  std::string ok(kMaxDepth, '[');
  EXPECT_TRUE(parse(ok + std::string(kMaxDepth, ']')));
}

}  // namespace
}  // namespace zel_common::json
