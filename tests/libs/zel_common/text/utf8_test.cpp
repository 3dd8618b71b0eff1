#include "libs/zel_common/src/text/utf8.h"

#include <gtest/gtest.h>

namespace zel_common {
namespace {

TEST(Utf8, ValidityAndLossyForm) {
  struct Case {
    const char* name;
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case kCases[] = {
      {"empty", "", true, ""},
      {"ascii and multibyte", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", true,
       "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
      {"lone continuation", "a\x80z", false, "a" + r + "z"},
      {"truncated three-byte", "\xE2\x82z", false, r + "z"},
      {"surrogate", "\xED\xA0\x80", false, r + r + r},
      {"overlong slash", "\xC0\xAF", false, r + r},
      {"overlong three-byte", "\xE0\x80\xAF", false, r + r + r},
      {"truncated at end", "ok\xF0\x9F\x98", false, "ok" + r},
      {"invalid lead bytes", "a\xff\xc3", false, "a" + r + r},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(lossy_utf8(c.in), c.lossy);
  }
}

TEST(Utf8, SequenceAndAppendAgree) {
  for (char32_t cp : {U'\0', U'A', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    append_utf8(s, cp);
    char32_t back = 0;
    EXPECT_EQ(utf8_sequence(s, 0, &back), s.size());
    EXPECT_EQ(back, cp);
  }
  std::string s;
  append_utf8(s, 0xD800);
  EXPECT_EQ(s, "\xEF\xBF\xBD") << "a surrogate is never written";
}

TEST(Utf8, SequencesAnywhereInAsciiRuns) {
  struct Case {
    const char* name;
    std::string sequence;
    bool valid;
  };
  const Case kCases[] = {
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"invalid lead", "\xFF", false},
      {"lone continuation", "\x80", false},
      {"cut short", "\xE2\x82", false},
      {"overlong", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (size_t length = 0; length <= 24; ++length) {
      for (size_t at = 0; at <= length; ++at) {
        const std::string text = std::string(at, 'a') + c.sequence + std::string(length - at, 'b');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << "at " << at << " of " << length;
      }
    }
  }
}

}  // namespace
}  // namespace zel_common
