#include "libs/zel_common/src/text/json_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zel_common::json {
namespace {

TEST(JsonValue, ParsesStrictJson) {
  auto v = parse(" {\"a\":[1,-0,2.5e3,true,false,null],\"a\":\"\\u00e9\\ud83d\\ude00\\/\"} ");
  ASSERT_TRUE(v) << v.error();
  ASSERT_TRUE(v->is_object());
  ASSERT_EQ(v->keys, (std::vector<std::string>{"a", "a"}));  // repeated names kept in order
  const JsonValue& arr = v->items[0];
  ASSERT_EQ(arr.items.size(), 6u);
  EXPECT_EQ(as_int64(arr.items[0]), 1);
  EXPECT_EQ(as_int64(arr.items[1]), 0);
  EXPECT_EQ(as_int64(arr.items[2]), std::nullopt);
  EXPECT_EQ(arr.items[2].text, "2.5e3");
  EXPECT_TRUE(arr.items[3].boolean);
  EXPECT_EQ(arr.items[5].kind, JsonValue::Kind::Null);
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
  std::string ok(kMaxTreeDepth, '[');
  EXPECT_TRUE(parse(ok + std::string(kMaxTreeDepth, ']')));
}

TEST(JsonValue, DepthLimitIsTheCallersChoice) {
  struct Case {
    const char* name;
    size_t max_depth;
    size_t nesting;
    bool accepted;
  };
  const Case kCases[] = {
      {"at the limit", 3, 3, true},
      {"one past the limit", 3, 4, false},
      {"message default at its limit", kMaxJsonDepth, kMaxJsonDepth, true},
      {"message default one past", kMaxJsonDepth, kMaxJsonDepth + 1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string(c.nesting, '[') + std::string(c.nesting, ']');
    EXPECT_EQ(static_cast<bool>(parse(text, c.max_depth)), c.accepted);
    JsonTextReader reader(text, c.max_depth);
    const JsonStatus skipped = reader.skip_value();  // skipping checks syntax, not depth
    EXPECT_TRUE(skipped);
    JsonTextReader taker(text, c.max_depth);
    JsonValue value;
    const JsonStatus taken = taker.take_value(value);
    EXPECT_EQ(static_cast<bool>(taken), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(taken.error().kind, JsonErrorKind::RecursionLimit);
    }
  }
}

// A value held as text is bounded as a taken one, and reads back the same, as a held value.
TEST(JsonTextReader, HeldTextIsBoundedAsATakenValue) {
  struct Case {
    const char* name;
    std::string text;  // one member value inside {"c": ...}, so one level is used already
    bool accepted;
  };
  const std::string at_limit = std::string(kMaxJsonDepth - 1, '[') + "1" +
                               std::string(kMaxJsonDepth - 1, ']');
  const Case kCases[] = {
      {"scalar", "  12.5", true},
      {"nesting at the limit", at_limit, true},
      {"one past the limit", "[" + at_limit + "]", false},
      {"empty container one past the limit",
       std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), false},
      {"broken inside", "[1,{\"a\" 2}]", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string doc = "{\"c\":" + c.text + ",\"t\":1}";
    JsonTextReader taker(doc);
    bool more = false;
    std::string key;
    ASSERT_TRUE(taker.begin_object());
    ASSERT_TRUE(taker.next_key(more, key));
    JsonValue value;
    EXPECT_EQ(static_cast<bool>(taker.take_value(value)), c.accepted);

    JsonTextReader holder(doc);
    ASSERT_TRUE(holder.begin_object());
    ASSERT_TRUE(holder.next_key(more, key));
    std::string_view held;
    size_t depth_left = 0;
    const JsonStatus status = holder.take_text(held, depth_left);
    EXPECT_EQ(static_cast<bool>(status), c.accepted);
    if (!status) continue;
    EXPECT_EQ(depth_left, kMaxJsonDepth - 1);
    // The span is the value itself, and the reader goes on after it.
    ASSERT_TRUE(holder.next_key(more, key));
    EXPECT_EQ(key, "t");
    JsonTextReader again(held, depth_left, /*held=*/true);
    EXPECT_TRUE(again.buffered());
    JsonValue reread;
    ASSERT_TRUE(again.take_value(reread));
    EXPECT_TRUE(again.finish());
    EXPECT_EQ(reread.kind, value.kind);
    EXPECT_EQ(reread.text, value.text);
  }
}

// Strings are scanned several bytes at a time: whatever ends a plain run (the closing quote,
// an escape, a control character, a byte past ASCII to be checked as UTF-8) is found at every
// offset, and bytes that only look near one (0x20, 0x21, 0x23, 0x5b, 0x5d, 0x7f) are text.
TEST(JsonTextReader, StringsReadTheSameAtEveryOffset) {
  struct Case {
    const char* name;
    std::string raw;      // placed after a run of plain bytes
    std::string decoded;  // empty with ok false: refused
    bool ok;
    JsonErrorKind kind = JsonErrorKind::Syntax;  // of a refusal
  };
  const Case kCases[] = {
      {"closing quote", "", "", true},
      {"escaped quote", "\\\"x", "\"x", true},
      {"escaped backslash", "\\\\", "\\", true},
      {"escaped newline", "\\n", "\n", true},
      {"unicode escape", "\\u00e9", "\xc3\xa9", true},
      {"two-byte text", "\xc3\xa9", "\xc3\xa9", true},
      {"three- and four-byte text", "\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"neighbours of the stops", " !#[]\x7f", " !#[]\x7f", true},
      {"control character", std::string("\x1f", 1), "", false},
      {"raw tab", "\t", "", false},
      {"nul byte", std::string(1, '\0'), "", false},
      {"truncated sequence", "\xc3(", "", false, JsonErrorKind::InvalidUtf8},
      {"overlong slash", "\xc0\xaf", "", false, JsonErrorKind::InvalidUtf8},
      {"encoded surrogate", "\xed\xa0\x80", "", false, JsonErrorKind::InvalidUtf8},
      {"lone continuation byte", "\x80", "", false, JsonErrorKind::InvalidUtf8},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "", false, JsonErrorKind::InvalidUtf8},
  };
  for (const auto& c : kCases) {
    for (size_t run = 0; run < 20; ++run) {
      SCOPED_TRACE(std::string(c.name) + ", after " + std::to_string(run) + " bytes");
      const std::string head(run, 'a');
      const std::string text = "\"" + head + c.raw + "z\"";
      const std::string want = head + c.decoded + "z";

      JsonTextReader copy(text);
      std::string out = "stale";
      const JsonStatus copied = copy.read_string(out);
      ASSERT_EQ(static_cast<bool>(copied), c.ok);
      if (c.ok) {
        EXPECT_EQ(out, want);
        EXPECT_TRUE(copy.finish());
      } else {
        EXPECT_EQ(copied.error().kind, c.kind);
      }

      JsonTextReader view(text);
      std::string_view seen;
      std::string scratch;
      ASSERT_EQ(static_cast<bool>(view.read_string_view(seen, scratch)), c.ok);
      if (c.ok) {
        EXPECT_EQ(seen, want);
      }

      JsonTextReader skip(text);
      EXPECT_EQ(static_cast<bool>(skip.skip_value()), c.ok);
    }
  }
}

// A long string takes the room for its rest once it is long: whatever follows that point
// reads as it would have, a fault in it is refused as it would have been, and the string
// holds no more room than its text took.
TEST(JsonTextReader, LongStringsReadTheSameAndTakeTheirRoomOnce) {
  struct Case {
    const char* name;
    std::string raw;      // placed after a long escaped text, before "z"
    std::string decoded;  // ok false: refused
    bool ok;
    JsonErrorKind kind = JsonErrorKind::Syntax;
  };
  const Case kCases[] = {
      {"plain", "abc", "abc", true},
      {"escapes", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t", true},
      {"unicode escapes and a pair", R"(\u00e9\ud83d\ude00)", "\xc3\xa9\xf0\x9f\x98\x80", true},
      {"text past ASCII", "\xe2\x82\xac", "\xe2\x82\xac", true},
      {"lone leading surrogate", R"(\ud800x)", "", false},
      {"lone trailing surrogate", R"(\udc00)", "", false},
      {"control character", "\x01", "", false},
      {"invalid UTF-8", "\xc3(", "", false, JsonErrorKind::InvalidUtf8},
      {"bad escape", R"(\x)", "", false},
  };
  // Many times the point where the room is taken, and a doubling away from the room a
  // doubling string would hold: an escape every 10 bytes, whose text is a tenth longer than
  // what it reads as, and one every 1,000, where the part read before the room is taken
  // counts.
  for (const size_t every : {10, 1000}) {
    SCOPED_TRACE(every);
    std::string head_raw;
    std::string head;
    const std::string plain(every - 1, 'a');
    while (head.size() < 1000000) {
      head_raw += plain + R"(\n)";
      head += plain + "\n";
    }
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      const std::string text = "\"" + head_raw + c.raw + "z\"";
      JsonTextReader reader(text);
      std::string out;
      const JsonStatus read = reader.read_string(out);
      ASSERT_EQ(static_cast<bool>(read), c.ok);
      if (!c.ok) {
        EXPECT_EQ(read.error().kind, c.kind);
        continue;
      }
      EXPECT_EQ(out, head + c.decoded + "z");
      EXPECT_LE(out.capacity(), text.size());
      EXPECT_TRUE(reader.finish());
    }
    // Cut short, it is refused as cut short.
    const std::string cut_text = "\"" + head_raw;
    JsonTextReader cut(cut_text);
    std::string out;
    const JsonStatus read = cut.read_string(out);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, JsonErrorKind::Eof);
  }
}

// The extent of an array is found without moving: what is read next is what would have
// been read without it.
TEST(JsonSource, ArrayExtentLeavesTheReaderWhereItWas) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<ArrayExtent> extent;
  };
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Case kCases[] = {
      {"empty", "[]", ArrayExtent{0, 2}},
      {"values of every kind, blanks before", " \n[1, [2,3], {\"a\":[]}, \"]\", null]",
       ArrayExtent{5, 31}},
      {"a following value left out", "[[],[]] , 5", ArrayExtent{2, 7}},
      {"an object", "{}", std::nullopt},
      {"a string", "\"[1]\"", std::nullopt},
      {"a trailing comma", "[1,]", std::nullopt},
      {"a missing comma", "[1 2]", std::nullopt},
      {"cut short", "[1,[2", std::nullopt},
      {"nested past the limit", deep, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    JsonTextReader counted(c.text, 128);
    const auto extent = counted.array_extent();
    ASSERT_EQ(extent.has_value(), c.extent.has_value());
    if (extent) {
      EXPECT_EQ(extent->items, c.extent->items);
      EXPECT_EQ(extent->text_bytes, c.extent->text_bytes);
    }
    JsonTextReader fresh(c.text, 128);
    JsonValue after;
    JsonValue want;
    const JsonStatus took = counted.take_value(after);
    const JsonStatus wanted = fresh.take_value(want);
    ASSERT_EQ(static_cast<bool>(took), static_cast<bool>(wanted));
    if (!wanted) {
      EXPECT_EQ(took.error().kind, wanted.error().kind);
      EXPECT_EQ(took.error().message, wanted.error().message);
    } else {
      EXPECT_EQ(after.items.size(), want.items.size());
    }
  }
  // Within a record; a tree does not count.
  JsonTextReader member(R"({"a":[1,2]})");
  ASSERT_TRUE(member.begin_object());
  bool more = false;
  std::string key;
  ASSERT_TRUE(member.next_key(more, key));
  const auto extent = member.array_extent();
  ASSERT_TRUE(extent.has_value());
  EXPECT_EQ(extent->items, 2u);
  EXPECT_EQ(extent->text_bytes, 5u);
  auto tree = parse("[1,2]");
  ASSERT_TRUE(tree);
  JsonTreeReader held(*tree);
  EXPECT_FALSE(held.array_extent().has_value());
}

// A key without escapes is a view of the text, an escaped one is decoded; both read as the
// same name through every source, and repeated keys come one by one.
TEST(JsonSource, KeyViewsOfTextAndTree) {
  const std::string doc = R"({"plain":1, "esc\u0061ped" :2,"plain":3})";
  auto tree = parse(doc);
  ASSERT_TRUE(tree);
  JsonTextReader text(doc);
  JsonTreeReader held(*tree);
  for (JsonSource* src : {static_cast<JsonSource*>(&text), static_cast<JsonSource*>(&held)}) {
    SCOPED_TRACE(src == &text ? "text" : "tree");
    ASSERT_TRUE(src->begin_object());
    std::vector<std::string> keys;
    std::vector<uint64_t> values;
    bool more = false;
    std::string_view key;
    std::string scratch;
    while (true) {
      ASSERT_TRUE(src->next_key_view(more, key, scratch));
      if (!more) break;
      keys.emplace_back(key);
      JsonNumber n;
      ASSERT_TRUE(src->read_number(n));
      values.push_back(n.uint);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"plain", "escaped", "plain"}));
    EXPECT_EQ(values, (std::vector<uint64_t>{1, 2, 3}));
  }
}

}  // namespace
}  // namespace zel_common::json
