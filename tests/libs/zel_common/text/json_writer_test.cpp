#include "libs/zel_common/src/text/json_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace zel_common::json {
namespace {

// A record with a number, an empty list and a list of objects, as the codec records have.
void write_record(JsonWriter& w) {
  w.begin_object();
  w.key("signature");
  w.uint_value(0);
  w.key("ram_encode");
  w.begin_array();
  w.end_array();
  w.key("ram_decode");
  w.begin_array();
  w.begin_object();
  w.key("name");
  w.string("a\"b");
  w.key("priority");
  w.int_value(-3);
  w.key("on");
  w.bool_value(true);
  w.key("none");
  w.null();
  w.key("empty");
  w.begin_object();
  w.end_object();
  w.end_object();
  w.raw("[1]");
  w.end_array();
  w.end_object();
}

TEST(JsonWriter, CompactAndPrettyLayoutsOfOneSetOfCalls) {
  struct Case {
    const char* name;
    JsonWriter::Style style;
    std::function<void(JsonWriter&)> write;
    const char* expected;
  };
  const Case kCases[] = {
      {"compact record", JsonWriter::Style::Compact, write_record,
       R"({"signature":0,"ram_encode":[],"ram_decode":[{"name":"a\"b","priority":-3,"on":true,)"
       R"("none":null,"empty":{}},[1]]})"},
      {"pretty record", JsonWriter::Style::Pretty, write_record,
       "{\n"
       "  \"signature\": 0,\n"
       "  \"ram_encode\": [],\n"
       "  \"ram_decode\": [\n"
       "    {\n"
       "      \"name\": \"a\\\"b\",\n"
       "      \"priority\": -3,\n"
       "      \"on\": true,\n"
       "      \"none\": null,\n"
       "      \"empty\": {}\n"
       "    },\n"
       "    [1]\n"
       "  ]\n"
       "}"},
      {"pretty scalar", JsonWriter::Style::Pretty, [](JsonWriter& w) { w.string("x"); }, "\"x\""},
      {"pretty empty object", JsonWriter::Style::Pretty,
       [](JsonWriter& w) {
         w.begin_object();
         w.end_object();
       },
       "{}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = "prefix:";
    JsonWriter w(out, c.style);
    c.write(w);
    EXPECT_EQ(out, std::string("prefix:") + c.expected);
  }
}

}  // namespace
}  // namespace zel_common::json
