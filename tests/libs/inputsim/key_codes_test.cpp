/*
 * Checks how a key description becomes a macOS virtual key code, how it prints as debug text, and
 * which key a control-key number gives. Expected results sit in tables, and each loop names its
 * row or number in the failure trace. The code lookups go through an injector built over a
 * recording platform, which also counts how often an input source was asked for. The control-key
 * and debug-text tests need no injector.
 */
#include "libs/inputsim/src/key_codes.h"

#include <gtest/gtest.h>

#include "libs/inputsim/src/platform/recording_platform.h"

namespace inputsim {
namespace {

using K = InputKeyKind;
using macos::macos_impl::injector_new;

// The row's position is a further expected value, since the test compares it with the kind's enum
// value: Alt is 0, Backspace is 1. A code of 0xFFFF marks a kind without a key. Codes are not
// unique: Command, Meta, Super and Windows share 0x37, so a code cannot be turned back into one
// kind.
struct NamedCase {
  K kind;
  const char* name;
  uint16_t code;
};

// Every named key with its variant name and virtual key code.
constexpr NamedCase kNamed[] = {
    {K::Alt, "Alt", 0x3A},           {K::Backspace, "Backspace", 0x33},
    {K::CapsLock, "CapsLock", 0x39}, {K::Command, "Command", 0x37},
    {K::Control, "Control", 0x3B},   {K::Delete, "Delete", 0x75},
    {K::DownArrow, "DownArrow", 0x7D}, {K::End, "End", 0x77},
    {K::Escape, "Escape", 0x35},     {K::F1, "F1", 0x7A},
    {K::F10, "F10", 0x6D},           {K::F11, "F11", 0x67},
    {K::F12, "F12", 0x6F},           {K::F2, "F2", 0x78},
    {K::F3, "F3", 0x63},             {K::F4, "F4", 0x76},
    {K::F5, "F5", 0x60},             {K::F6, "F6", 0x61},
    {K::F7, "F7", 0x62},             {K::F8, "F8", 0x64},
    {K::F9, "F9", 0x65},             {K::Home, "Home", 0x73},
    {K::LeftArrow, "LeftArrow", 0x7B}, {K::Meta, "Meta", 0x37},
    {K::Option, "Option", 0x3A},     {K::PageDown, "PageDown", 0x79},
    {K::PageUp, "PageUp", 0x74},     {K::Return, "Return", 0x24},
    {K::RightArrow, "RightArrow", 0x7C}, {K::Shift, "Shift", 0x38},
    {K::Space, "Space", 0x31},       {K::Super, "Super", 0x37},
    {K::Tab, "Tab", 0x30},           {K::UpArrow, "UpArrow", 0x7E},
    {K::Windows, "Windows", 0x37},   {K::Numpad0, "Numpad0", 0x52},
    {K::Numpad1, "Numpad1", 0x53},   {K::Numpad2, "Numpad2", 0x54},
    {K::Numpad3, "Numpad3", 0x55},   {K::Numpad4, "Numpad4", 0x56},
    {K::Numpad5, "Numpad5", 0x57},   {K::Numpad6, "Numpad6", 0x58},
    {K::Numpad7, "Numpad7", 0x59},   {K::Numpad8, "Numpad8", 0x5B},
    {K::Numpad9, "Numpad9", 0x5C},   {K::Cancel, "Cancel", 0xFFFF},
    {K::Clear, "Clear", 0x47},       {K::Pause, "Pause", 0xFFFF},
    {K::Kana, "Kana", 0xFFFF},       {K::Hangul, "Hangul", 0xFFFF},
    {K::Junja, "Junja", 0xFFFF},     {K::Final, "Final", 0xFFFF},
    {K::Hanja, "Hanja", 0xFFFF},     {K::Kanji, "Kanji", 0xFFFF},
    {K::Convert, "Convert", 0xFFFF}, {K::Select, "Select", 0xFFFF},
    {K::Print, "Print", 0xFFFF},     {K::Execute, "Execute", 0xFFFF},
    {K::Snapshot, "Snapshot", 0x69}, {K::Insert, "Insert", 0xFFFF},
    {K::Help, "Help", 0x72},         {K::Sleep, "Sleep", 0xFFFF},
    {K::Separator, "Separator", 0xFFFF}, {K::VolumeUp, "VolumeUp", 0x48},
    {K::VolumeDown, "VolumeDown", 0x49}, {K::Mute, "Mute", 0x4A},
    {K::Scroll, "Scroll", 0xFFFF},   {K::NumLock, "NumLock", 0x47},
    {K::RWin, "RWin", 0x36},         {K::Apps, "Apps", 0xFFFF},
    {K::Multiply, "Multiply", 0x43}, {K::Add, "Add", 0x45},
    {K::Subtract, "Subtract", 0x4E}, {K::Decimal, "Decimal", 0x41},
    {K::Divide, "Divide", 0x4B},     {K::Equals, "Equals", 0x51},
    {K::NumpadEnter, "NumpadEnter", 0x4C}, {K::RightShift, "RightShift", 0x3C},
    {K::RightControl, "RightControl", 0x3E}, {K::RightAlt, "RightAlt", 0x3D},
};

TEST(KeyCodes, EveryNamedKeyHasItsCodeAndName) {
  // A kind added to the enum needs a row at the same place and a new count here, because inserting
  // it shifts the later values off their indexes.
  static_assert(std::size(kNamed) == 80);
  platform::RecordingPlatform platform;
  auto injector = injector_new(platform);
  for (size_t i = 0; i < std::size(kNamed); ++i) {
    const auto& c = kNamed[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<size_t>(c.kind), i);  // the table is in declaration order
    EXPECT_EQ(map_key_to_virtual_code(injector, InputKey::named(c.kind)), c.code);
    EXPECT_EQ(input_key_fmt(InputKey::named(c.kind)), c.name);
  }
  // Named keys never ask the layout.
  EXPECT_EQ(platform.source_queries(), 0);
}

TEST(KeyCodes, RawAndLayoutKeys) {
  platform::RecordingPlatform platform;
  auto injector = injector_new(platform);
  struct Case {
    const char* name;
    InputKey key;
    uint16_t code;
  };
  // Raw codes come back unchanged, so a raw 0xFFFF cannot be told from a key that was not found.
  // The digit 5 must give 0x17 from the main row and not 0x57, which is the keypad's 5.
  const Case kCases[] = {
      {"raw 0 is the A key's code", InputKey::raw_code(0), 0x00},
      {"raw 0xFFFF looks like no code", InputKey::raw_code(0xFFFF), 0xFFFF},
      {"raw unchecked", InputKey::raw_code(0x1234), 0x1234},
      {"layout through the US map", InputKey::layout_char(U'q'), 0x0C},
      {"layout digit skips the keypad", InputKey::layout_char(U'5'), 0x17},
      {"layout without a key", InputKey::layout_char(U'A'), 0xFFFF},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map_key_to_virtual_code(injector, c.key), c.code);
  }
}

// Codes start at one, so index i of the list holds the key of code i + 1. Alt stands at indexes 0
// and 44, so codes 1 and 45 both give it.
TEST(KeyCodes, ControlKeyTableHoldsCodesOneToSeventyFive) {
  constexpr K kExpected[] = {
      K::Alt,      K::Backspace,  K::CapsLock,  K::Control,  K::Delete,   K::DownArrow,
      K::End,      K::Escape,     K::F1,        K::F10,      K::F11,      K::F12,
      K::F2,       K::F3,         K::F4,        K::F5,       K::F6,       K::F7,
      K::F8,       K::F9,         K::Home,      K::LeftArrow, K::Meta,    K::Option,
      K::PageDown, K::PageUp,     K::Return,    K::RightArrow, K::Shift,  K::Space,
      K::Tab,      K::UpArrow,    K::Numpad0,   K::Numpad1,  K::Numpad2,  K::Numpad3,
      K::Numpad4,  K::Numpad5,    K::Numpad6,   K::Numpad7,  K::Numpad8,  K::Numpad9,
      K::Cancel,   K::Clear,      K::Alt,       K::Pause,    K::Kana,     K::Hangul,
      K::Junja,    K::Final,      K::Hanja,     K::Kanji,    K::Convert,  K::Select,
      K::Print,    K::Execute,    K::Snapshot,  K::Insert,   K::Help,     K::Sleep,
      K::Separator, K::Scroll,    K::NumLock,   K::RWin,     K::Apps,     K::Multiply,
      K::Add,      K::Subtract,   K::Decimal,   K::Divide,   K::Equals,   K::NumpadEnter,
      K::RightShift, K::RightControl, K::RightAlt,
  };
  static_assert(std::size(kExpected) == 75);
  // Catches an entry beyond the expected 75, which the loop below would not notice.
  EXPECT_EQ(control_key_table().size(), 75u);
  for (size_t i = 0; i < std::size(kExpected); ++i) {
    const int32_t code = static_cast<int32_t>(i + 1);
    SCOPED_TRACE(code);
    ASSERT_TRUE(control_key(code).has_value());
    EXPECT_EQ(*control_key(code), InputKey::named(kExpected[i]));
  }
  // 0 and 76 lie just outside the two ends of the range, where an off-by-one in the one-based
  // lookup would show.
  for (int32_t absent : {0, 76, -1, 9998}) {
    SCOPED_TRACE(absent);
    EXPECT_FALSE(control_key(absent).has_value());
  }
  // Keys that no control-key code reaches.
  for (K unreached : {K::Command, K::Super, K::Windows, K::VolumeUp, K::VolumeDown, K::Mute}) {
    // Keys compare by kind and not by virtual code: code 23 gives Meta, which shares 0x37 with
    // Command, Super and Windows but must not equal them.
    for (const auto& [code, key] : control_key_table()) {
      EXPECT_NE(key, InputKey::named(unreached)) << code;
    }
  }
}

TEST(KeyCodes, DebugTextOfLayoutAndRawKeys) {
  struct Case {
    const char* name;
    InputKey key;
    const char* text;
  };
  // The backslashes are doubled only for the C++ literal: a newline prints as a backslash and an n
  // between the quotes. Control characters without a short form print as lower-case hex without
  // leading zeros, so U+0001 gives 1 in the braces and U+007F gives 7f.
  const Case kCases[] = {
      {"letter", InputKey::layout_char(U'a'), "Layout('a')"},
      {"newline", InputKey::layout_char(U'\n'), "Layout('\\n')"},
      {"carriage return", InputKey::layout_char(U'\r'), "Layout('\\r')"},
      {"tab", InputKey::layout_char(U'\t'), "Layout('\\t')"},
      {"nul", InputKey::layout_char(U'\0'), "Layout('\\0')"},
      {"quote", InputKey::layout_char(U'\''), "Layout('\\'')"},
      {"backslash", InputKey::layout_char(U'\\'), "Layout('\\\\')"},
      {"double quote as is", InputKey::layout_char(U'"'), "Layout('\"')"},
      {"other control", InputKey::layout_char(U'\x01'), "Layout('\\u{1}')"},
      {"delete", InputKey::layout_char(U'\x7f'), "Layout('\\u{7f}')"},
      {"C1 control", InputKey::layout_char(U'\u0085'), "Layout('\\u{85}')"},
      {"beyond ASCII as is", InputKey::layout_char(U'\u00e9'), "Layout('\u00e9')"},
      {"beyond the BMP", InputKey::layout_char(U'\U0001F600'), "Layout('\U0001F600')"},
      {"raw", InputKey::raw_code(113), "Raw(113)"},
      {"raw max", InputKey::raw_code(65535), "Raw(65535)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(input_key_fmt(c.key), c.text);
    // The fmt formatter must agree with input_key_fmt character for character.
    EXPECT_EQ(fmt::format("{}", c.key), c.text);
  }
}

}  // namespace
}  // namespace inputsim
