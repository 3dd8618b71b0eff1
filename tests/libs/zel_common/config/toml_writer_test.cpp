#include "libs/zel_common/src/config/toml_writer.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "libs/zel_common/src/text/utf8.h"

namespace zel_common::config {
namespace {

toml::table parse(const std::string& text) {
  return toml::parse(text);
}

TEST(TomlWriter, WritesKeysInCallOrderWithTablesLast) {
  TomlWriter w;
  w.string("zeta", "z");
  w.integer("alpha", -42);
  w.boolean("key_confirmed", true);
  w.integer_array("size", {1, 2, 3, 4});
  w.string_array("fav", {"one"});
  w.integer_array("empty", {});
  w.integer_array_array("key_pair", {{1, 2}, {3}});
  w.table("keys_confirmed");
  w.boolean("rs-ny.example:21116", false);
  w.table("options");
  w.string("allow-websocket", "Y");
  EXPECT_EQ(w.error(), std::nullopt);
  EXPECT_EQ(w.text(),
            "zeta = 'z'\n"
            "alpha = -42\n"
            "key_confirmed = true\n"
            "size = [\n"
            "    1,\n"
            "    2,\n"
            "    3,\n"
            "    4,\n"
            "]\n"
            "fav = ['one']\n"
            "empty = []\n"
            "key_pair = [\n"
            "    [\n"
            "    1,\n"
            "    2,\n"
            "],\n"
            "    [3],\n"
            "]\n"
            "\n"
            "[keys_confirmed]\n"
            "'rs-ny.example:21116' = false\n"
            "\n"
            "[options]\n"
            "allow-websocket = 'Y'\n");
  const auto t = parse(w.text());
  EXPECT_EQ(t["key_pair"][0][1].value<int64_t>(), 2);
  EXPECT_EQ(t["keys_confirmed"]["rs-ny.example:21116"].value<bool>(), false);
}

// Every string form must read back as the same text.
TEST(TomlWriter, StringsRoundTrip) {
  struct Case {
    const char* name;
    std::string value;
    std::string written;
  };
  const Case kCases[] = {
      {"plain", "abc def", "'abc def'"},
      {"empty", "", "''"},
      {"backslash stays literal", "C:\\Users\\x", "'C:\\Users\\x'"},
      {"double quote", "say \"hi\"", "'say \"hi\"'"},
      {"single quote", "it's", "'''it's'''"},
      {"line feed", "a\nb", "'''\na\nb'''"},
      {"leading line feed", "\nb", "'''\n\nb'''"},
      {"tab", "a\tb", "'a\tb'"},
      {"trailing quote", "it'", "\"it'\""},
      {"leading quote", "'x", "\"'x\""},
      {"three quotes", "a'''b", "\"a'''b\""},
      {"carriage return", "a\r\nb", "\"a\\r\\nb\""},
      {"control",
       std::string("a\x01"
                   "b\x7f",
                   4),
       "\"a\\u0001b\\u007F\""},
      {"quote and control", std::string("'\x1b"), "\"'\\u001B\""},
      {"non-ASCII", "h\xC3\xA9llo \xE2\x9C\x93", "'h\xC3\xA9llo \xE2\x9C\x93'"},
      {"nul", std::string("a\0b", 3), "\"a\\u0000b\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toml_string(c.value), c.written);
    TomlWriter w;
    w.string("k", c.value);
    w.string_array("a", {c.value, c.value});
    ASSERT_EQ(w.error(), std::nullopt);
    const auto t = parse(w.text());
    EXPECT_EQ(t["k"].value<std::string>(), c.value);
    EXPECT_EQ(t["a"][1].value<std::string>(), c.value);
  }
}

// A value given in pieces is written as the whole value would be, wherever it is cut
// between characters, and its form may hang on a byte of any piece.
TEST(TomlWriter, StringInPiecesWritesWhatStringWrites) {
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += "  \"line\": " + std::to_string(i) + ",\n";
  const std::string kValues[] = {
      "abc def",
      "",
      "C:\\x",
      "say \"hi\"",
      "it's",
      "a\nb",
      "\nb",
      "a\tb",
      "it'",
      "'x",
      "a'''b",
      "a''",
      "''b",
      "a\r\nb",
      "a\x01z\x7f",
      "'\x1b",
      "a\bz\fz",
      "h\xC3\xA9llo \xE2\x9C\x93\n",
      std::string("a\0b", 3),
      lines,
      lines + "'''",
  };
  for (const auto& value : kValues) {
    SCOPED_TRACE(value.substr(0, 40));
    TomlWriter whole;
    whole.string("k", value);
    for (const size_t piece : {1, 2, 7, 4096}) {
      TomlWriter w;
      w.string_in_pieces("k", [&](const TomlWriter::PieceSink& sink) {
        std::string_view rest = value;
        while (!rest.empty()) {
          // At least one whole character, however small the piece.
          size_t n = utf8_prefix_length(rest, piece);
          if (n == 0) n = utf8_prefix_length(rest, 4);
          sink(rest.substr(0, n));
          rest.remove_prefix(n);
        }
      });
      EXPECT_EQ(w.text(), whole.text()) << "pieces of " << piece;
      EXPECT_EQ(w.error(), std::nullopt);
    }
  }
  TomlWriter bad;
  bad.string_in_pieces("k", [](const TomlWriter::PieceSink& sink) {
    sink("ok");
    sink("\xff");
  });
  EXPECT_NE(bad.error(), std::nullopt);
  EXPECT_EQ(bad.text(), "k = ''\n");
}

TEST(TomlWriter, KeysAreBareOnlyWhenAllowed) {
  struct Case {
    const char* key;
    const char* written;
  };
  const Case kCases[] = {
      {"allow-websocket", "allow-websocket"}, {"a_B9", "a_B9"},           {"", "''"},
      {"has space", "'has space'"},           {"dot.ted", "'dot.ted'"},   {"it's", "\"it's\""},
      {"line\nfeed", "\"line\\nfeed\""},      {"\xC3\xA9", "'\xC3\xA9'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(toml_key(c.key), c.written);
    TomlWriter w;
    w.table(c.key);
    w.integer(c.key, 7);
    ASSERT_EQ(w.error(), std::nullopt);
    EXPECT_EQ(parse(w.text())[c.key][c.key].value<int64_t>(), 7);
  }
}

TEST(TomlWriter, ReportsWhatTomlCannotHold) {
  struct Case {
    const char* name;
    void (*write)(TomlWriter&);
  };
  const Case kCases[] = {
      {"value not UTF-8", [](TomlWriter& w) { w.string("k", "\xff"); }},
      {"array element not UTF-8",
       [](TomlWriter& w) {
         w.string_array("k", {"a", "\xc3"});
       }},
      {"key not UTF-8", [](TomlWriter& w) { w.integer("\xff", 1); }},
      {"key twice", [](TomlWriter& w) { w.integer("k", 1), w.boolean("k", true); }},
      {"table twice", [](TomlWriter& w) { w.table("t"), w.table("t"); }},
      {"table named like a key", [](TomlWriter& w) { w.integer("t", 1), w.table("t"); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TomlWriter w;
    c.write(w);
    EXPECT_NE(w.error(), std::nullopt);
  }
  // The same key in two tables is fine.
  TomlWriter w;
  w.table("a");
  w.integer("k", 1);
  w.table("b");
  w.integer("k", 2);
  EXPECT_EQ(w.error(), std::nullopt);
}

}  // namespace
}  // namespace zel_common::config
