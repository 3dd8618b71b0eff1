/*
 * Checks how a character becomes a virtual key code on macOS, and how the injector behind that
 * lookup is built and posts key events. Digits and four signs get fixed codes without a look at
 * the layout. Other characters are looked up in a map made from the current input source's layout
 * and kept in the injector under the source's id; what the map lacks goes to a fixed US table. A
 * recording platform stands in for the system, so the tests set its sources and failures and then
 * read back its counters and posted events.
 */
#include "libs/inputsim/src/macos/macos_impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "libs/inputsim/src/platform/recording_platform.h"
#include "tests/test_support.h"

namespace inputsim::macos::macos_impl {
namespace {

using platform::RecordingInputSource;
using platform::RecordingLayout;
using platform::RecordingPlatform;
using quorvane::testing::LogCapture;

// Counts the messages that equal the text as a whole; one that merely contains it adds nothing.
int count_lines(const LogCapture& log, std::string_view text) {
  int n = 0;
  for (const auto& line : log.lines()) n += line.message == text;
  return n;
}

TEST(FallbackTable, CoversTheUnmodifiedUsAnsiCharacters) {
  struct Case {
    char32_t c;
    uint16_t code;
  };
  const Case kEntries[] = {
      {U'\'', 0x27}, {U',', 0x2B}, {U'-', 0x1B}, {U'.', 0x2F}, {U'/', 0x2C},
      {U'0', 0x1D},  {U'1', 0x12}, {U'2', 0x13}, {U'3', 0x14}, {U'4', 0x15},
      {U'5', 0x17},  {U'6', 0x16}, {U'7', 0x1A}, {U'8', 0x1C}, {U'9', 0x19},
      {U';', 0x29},  {U'=', 0x18}, {U'[', 0x21}, {U'\\', 0x2A}, {U']', 0x1E},
      {U'`', 0x32},  {U'a', 0x00}, {U'b', 0x0B}, {U'c', 0x08}, {U'd', 0x02},
      {U'e', 0x0E},  {U'f', 0x03}, {U'g', 0x05}, {U'h', 0x04}, {U'i', 0x22},
      {U'j', 0x26},  {U'k', 0x28}, {U'l', 0x25}, {U'm', 0x2E}, {U'n', 0x2D},
      {U'o', 0x1F},  {U'p', 0x23}, {U'q', 0x0C}, {U'r', 0x0F}, {U's', 0x01},
      {U't', 0x11},  {U'u', 0x20}, {U'v', 0x09}, {U'w', 0x0D}, {U'x', 0x07},
      {U'y', 0x10},  {U'z', 0x06},
  };
  // The 47 entries are 26 letters, 10 digits and 11 signs.
  static_assert(std::size(kEntries) == 47);
  // Every other character from U+0000 to U+00FF, and a few beyond, has no entry.
  std::map<char32_t, uint16_t> expected;
  for (const auto& e : kEntries) expected[e.c] = e.code;
  // Sweeping the whole range finds stray entries as well as missing ones: a capital A or an
  // asterisk must give kNoKeyCode. Zero could not serve as that value, since it is the code of the
  // letter a.
  for (char32_t c = 0; c < 0x100; ++c) {
    SCOPED_TRACE(static_cast<uint32_t>(c));
    auto it = expected.find(c);
    EXPECT_EQ(fallback_virtual_code(c), it == expected.end() ? kNoKeyCode : it->second);
  }
  for (char32_t c : {U'\u00e9', U'\u20ac', U'\U0001F600', char32_t{0x10FFFF}}) {
    EXPECT_EQ(fallback_virtual_code(c), kNoKeyCode);
  }
}

// An injector over a recording platform whose current source the test sets.
class KeyboardMapTest : public ::testing::Test {
 protected:
  // Sets the source in slot 0, the first one tried. The injector's cached maps stay, so a layout
  // put under an id that was already looked up has no effect.
  void use_layout(std::string id, RecordingLayout layout) {
    platform_.set_input_source(0, RecordingInputSource{std::move(id), std::move(layout)});
  }
  uint16_t code(char32_t c) { return char_to_virtual_code(injector_, c); }

  // Must stay declared before injector_, whose initialiser uses it: members are initialised in the
  // order of their declaration.
  RecordingPlatform platform_;
  InputInjector injector_ = injector_new(platform_);
};

TEST_F(KeyboardMapTest, DigitsAndFourSignsSkipTheLayout) {
  // A layout that types these on other keys, as the keypad of a US layout does.
  RecordingLayout odd;
  // Gives each character a key of its own below 0x80: the digit 5 is 53, 53 % 32 is 21, so it
  // lands on 0x75. These codes are in the range that is read, so a lookup through the layout would
  // return them instead of the expected ones.
  for (char16_t c : std::u16string(u"0123456789-./=")) odd.keys[0x60 + (c % 32)] = {c};
  use_layout("odd", odd);
  struct Case {
    char32_t c;
    uint16_t code;
  };
  const Case kCases[] = {{U'5', 0x17}, {U'-', 0x1B}, {U'.', 0x2F}, {U'/', 0x2C},
                         {U'=', 0x18}, {U'0', 0x1D}, {U'9', 0x19}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<char>(c.c));
    EXPECT_EQ(code(c.c), c.code);
  }
  // Shows that the shortcut is taken before any input source is asked for.
  EXPECT_EQ(platform_.source_queries(), 0);
}

TEST_F(KeyboardMapTest, UsLayoutMapIsBuiltOncePerIdAndLogsOnce) {
  LogCapture log;
  EXPECT_EQ(code(U'a'), 0x00);
  // Building a map translates each code from 0 to 127 once. The count must still be 128 after the
  // next two lookups, which shows that they were answered from the cached map.
  EXPECT_EQ(platform_.translations(), 128);
  EXPECT_EQ(code(U'q'), 0x0C);
  EXPECT_EQ(code(U'*'), 0x43);  // the keypad types it; the fallback has no entry
  EXPECT_EQ(platform_.translations(), 128);
  EXPECT_EQ(count_lines(log, "Create keyboard map for us-ansi"), 1);
  ASSERT_NE(find_layout_map(injector_.layout_cache, platform::kUsAnsiSourceId), nullptr);
  EXPECT_EQ(find_layout_map(injector_.layout_cache, "us-ansi "), nullptr);  // exact match only

  // A new id builds a new map; the old one stays.
  RecordingLayout other;
  // The fallback has the letter a at 0x00, so a result of 0x05 can only come from the new map.
  other.keys[0x05] = u"a";
  use_layout("other", other);
  EXPECT_EQ(code(U'a'), 0x05);
  EXPECT_EQ(count_lines(log, "Create keyboard map for other"), 1);
  EXPECT_EQ(injector_.layout_cache.size(), 2u);

  // Same id, changed contents: the first map stays.
  other.keys[0x05] = u"b";
  // The cache goes by id alone. Had the map been rebuilt, the letter a would be missing from it
  // and the fallback would give 0x00 instead of 0x05.
  use_layout("other", other);
  EXPECT_EQ(code(U'a'), 0x05);
  EXPECT_EQ(count_lines(log, "Create keyboard map for other"), 1);
}

TEST_F(KeyboardMapTest, WhatTheLayoutTypes) {
  RecordingLayout layout;
  layout.keys[0x02] = u"x";
  layout.keys[0x07] = u"x";                // the higher code wins
  layout.keys[0x03] = u"\u00e9";           // a letter beyond ASCII
  layout.keys[0x04] = u"kl";               // two characters: entered under the first
  layout.keys[0x05] = {char16_t(0xD800)};  // an unpaired surrogate: skipped
  layout.keys[0x06] = u"\U0001F600";       // a surrogate pair
  layout.keys[0x08] = u"wxyz!";            // longer than the buffer: clamped, first char kept
  // One broken unit discards the key's whole output, even though the first character is valid, so
  // the letter m gets 0x2E from the fallback and not 0x09.
  layout.keys[0x09] = {u'm', char16_t(0xDC00)};  // broken after the first character
  layout.keys[0x80] = u"r";                // past the codes that are read
  use_layout("custom", layout);
  struct Case {
    const char* name;
    char32_t c;
    uint16_t code;
  };
  const Case kCases[] = {
      {"highest code wins", U'x', 0x07},
      {"letter with accent", U'\u00e9', 0x03},
      {"first of two", U'k', 0x04},
      {"second of two is not entered; fallback", U'l', 0x25},
      {"beyond the BMP", U'\U0001F600', 0x06},
      {"long output", U'w', 0x08},
      {"broken units are not entered; fallback", U'm', 0x2E},
      {"code 128 is not read; fallback", U'r', 0x0F},
      {"capital letter has no key and no fallback", U'A', kNoKeyCode},
      {"not typed and beyond the fallback", U'\u00fc', kNoKeyCode},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code(c.c), c.code);
  }
}

TEST_F(KeyboardMapTest, SourcesAreTriedInOrderAndFailuresFallBack) {
  RecordingLayout e_acute;
  e_acute.keys[0x10] = u"\u00e9";
  // The fallback has the letter a at 0x00, so the cases below can tell the paths apart: 0x11 means
  // this layout was used, 0x00 means the lookup fell back.
  e_acute.keys[0x11] = u"a";
  struct Case {
    const char* name;
    // An empty slot means there is no source at that place, while a source without a layout is
    // present but passed over for the next one.
    std::optional<RecordingInputSource> slots[3];
    char32_t c;
    uint16_t code;
  };
  const std::string long_id(255, 'x');
  // The longest id accepted has 254 bytes; with 255 the layout is not used. An id ends at its
  // first zero byte, so the invalid byte behind it does no harm. That string is built with an
  // explicit length of 4, as it would otherwise stop at the zero.
  const Case kCases[] = {
      {"no source at all", {}, U'a', 0x00},
      {"no source: not in the fallback", {}, U'\u00e9', kNoKeyCode},
      {"first without layout, second taken",
       {RecordingInputSource{"a", std::nullopt}, RecordingInputSource{"b", e_acute}, {}},
       U'\u00e9', 0x10},
      {"third taken", {{}, {}, RecordingInputSource{"c", e_acute}}, U'a', 0x11},
      {"no id", {RecordingInputSource{std::nullopt, e_acute}, {}, {}}, U'a', 0x00},
      {"id of 255 bytes", {RecordingInputSource{long_id, e_acute}, {}, {}}, U'a', 0x00},
      {"id of 254 bytes", {RecordingInputSource{long_id.substr(1), e_acute}, {}, {}}, U'a', 0x11},
      {"id not UTF-8", {RecordingInputSource{"bad\xff", e_acute}, {}, {}}, U'a', 0x00},
      {"id cut at a zero byte", {RecordingInputSource{std::string("ok\0\xff", 4), e_acute}, {}, {}},
       U'a', 0x11},
      {"a source taken but without the character",
       {RecordingInputSource{"e", e_acute}, {}, {}}, U'z', 0x06},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingPlatform platform;
    for (int slot = 0; slot < 3; ++slot) platform.set_input_source(slot, c.slots[slot]);
    auto injector = injector_new(platform);
    EXPECT_EQ(char_to_virtual_code(injector, c.c), c.code);
  }
}

TEST(InjectorNew, DoubleClickInterval) {
  struct Case {
    const char* name;
    std::optional<double> seconds;
    bool throws;
    uint32_t ms;
    bool logged;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Only a setting above zero replaces the default of 500 and is logged. Seconds become whole
  // milliseconds by truncation: 0.3337 gives 333, and 0.0005 is accepted but gives 0. The 1e12
  // seconds would be 1e15 ms, so the result stops at the largest 32-bit value.
  const Case kCases[] = {
      {"half a second", 0.5, false, 500, true},
      {"quarter", 0.25, false, 250, true},
      {"truncated", 0.3337, false, 333, true},
      {"zero keeps 500", 0.0, false, 500, false},
      {"negative keeps 500", -1.0, false, 500, false},
      {"NaN keeps 500", nan, false, 500, false},
      {"below a millisecond gives 0", 0.0005, false, 0, true},
      {"clamped to u32", 1e12, false, 4294967295u, true},
      {"no setting", std::nullopt, false, 500, false},
      {"query throws", std::nullopt, true, 500, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingPlatform platform;
    platform.set_double_click_interval(c.seconds);
    platform.set_double_click_interval_throws(c.throws);
    LogCapture log;
    auto injector = injector_new(platform);
    EXPECT_EQ(injector.double_click_interval_ms, c.ms);
    EXPECT_EQ(count_lines(log, fmt::format("double click interval: {}ms", c.ms)), c.logged ? 1 : 0);
    // The total is checked too, so a missing or failing setting must not log some other message
    // either.
    EXPECT_EQ(log.lines().size(), c.logged ? 1u : 0u);
    // The rest of the injector is built whatever the query did.
    EXPECT_NE(injector.event_source, nullptr);
    EXPECT_EQ(injector.flags, 0u);
    EXPECT_FALSE(injector.skip_flags);
  }
}

// A failed creation does not stop injector_new: the injector comes back with a null event_source,
// which code using that field has to expect.
TEST(InjectorNew, WithoutEventSource) {
  RecordingPlatform platform;
  platform.set_source_creation_fails(platform::SourceState::CombinedSession, true);
  auto injector = injector_new(platform);
  EXPECT_EQ(injector.event_source, nullptr);
}

TEST(PostTaggedKeyEvent, FlagsRuleAndMark) {
  struct Case {
    const char* name;
    uint64_t flags;
    bool skip;
    uint16_t code;
    uint64_t posted_flags;
  };
  constexpr uint64_t kOwn = 0x100100;  // the flags the event was created with
  // Skip is the strongest rule and leaves the event's flags alone. Otherwise the given flags
  // overwrite them, even with zero, which clears kOwn on key 0x00. F11, code 0x67, is the
  // exception: it keeps its own flags when the given ones are zero.
  const Case kCases[] = {
      {"F11 with no flags keeps its own", 0, false, 0x67, kOwn},
      {"F11 with flags takes them", 0x20000, false, 0x67, 0x20000},
      {"other key gets zero", 0, false, 0x00, 0},
      {"other key gets the flags", 0x40000, false, 0x7B, 0x40000},
      {"skip keeps its own", 0x40000, true, 0x00, kOwn},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingPlatform platform;
    platform.set_created_event_flags(kOwn);
    auto source = platform.create_event_source(platform::SourceState::CombinedSession);
    post_tagged_key_event(platform, c.flags, c.skip, source->create_keyboard_event(c.code, false),
                          c.code);
    auto posted = platform.posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].tap, platform::TapLocation::Hid);
    EXPECT_EQ(posted[0].event.flags, c.posted_flags);
    // The mark is set in every case, also when the flags are skipped.
    EXPECT_EQ(posted[0].event.source_user_data, kInjectedEventMark);
    EXPECT_EQ(posted[0].event.key_code, c.code);
    EXPECT_EQ(posted[0].event.type, platform::EventType::KeyUp);
  }
}

TEST(FirstCharOfUtf16, Decoding) {
  struct Case {
    const char* name;
    std::u16string units;
    std::optional<char32_t> first;
  };
  // The whole input has to be valid, not just its start: an a followed by a lone high surrogate
  // gives nothing. For the pair, 0xD83D contributes 0x3D * 0x400 and 0xDE00 contributes 0x200,
  // which with 0x10000 added makes U+1F600.
  const Case kCases[] = {
      {"empty", u"", std::nullopt},
      {"one", u"a", U'a'},
      {"pair", u"\U0001F600z", U'\U0001F600'},
      {"lone high at end", {u'a', char16_t(0xD83D)}, std::nullopt},
      {"lone low", {char16_t(0xDE00), u'a'}, std::nullopt},
      {"high then non-low", {char16_t(0xD83D), u'a'}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_char_of_utf16(c.units.data(), c.units.size()), c.first);
  }
}

}  // namespace
}  // namespace inputsim::macos::macos_impl
