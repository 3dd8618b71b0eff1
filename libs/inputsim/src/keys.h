// The key values of input synthesis: mouse buttons, the 82 key variants and `InputKey`.
// They travel in IPC messages and name the keys that the injector posts. Pure values: any
// thread may use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace inputsim {

enum class InputMouseButton : uint8_t {
  Left,
  Middle,
  Right,
  Back,
  Forward,
  ScrollUp,
  ScrollDown,
  ScrollLeft,
  ScrollRight,
};

// The 82 key variants by index; `Layout` and `Raw` carry content in `InputKey`.
enum class InputKeyKind : uint8_t {
  Alt,
  Backspace,
  CapsLock,
  Command,
  Control,
  Delete,
  DownArrow,
  End,
  Escape,
  F1,
  F10,
  F11,
  F12,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  Home,
  LeftArrow,
  Meta,
  Option,
  PageDown,
  PageUp,
  Return,
  RightArrow,
  Shift,
  Space,
  Super,
  Tab,
  UpArrow,
  Windows,
  Numpad0,
  Numpad1,
  Numpad2,
  Numpad3,
  Numpad4,
  Numpad5,
  Numpad6,
  Numpad7,
  Numpad8,
  Numpad9,
  Cancel,
  Clear,
  Pause,
  Kana,
  Hangul,
  Junja,
  Final,
  Hanja,
  Kanji,
  Convert,
  Select,
  Print,
  Execute,
  Snapshot,
  Insert,
  Help,
  Sleep,
  Separator,
  VolumeUp,
  VolumeDown,
  Mute,
  Scroll,
  NumLock,
  RWin,
  Apps,
  Multiply,
  Add,
  Subtract,
  Decimal,
  Divide,
  Equals,
  NumpadEnter,
  RightShift,
  RightControl,
  RightAlt,
  Layout,  // one Unicode scalar value, mapped through the current keyboard layout
  Raw,     // platform key code used as is
};

inline constexpr size_t kInputKeyCount = 82;

// A key: a named key, a layout character or a raw code. Only the payload of `kind` counts.
struct InputKey {
  InputKeyKind kind = InputKeyKind::Alt;
  char32_t layout = 0;  // kind == Layout
  uint16_t raw = 0;     // kind == Raw

  static InputKey named(InputKeyKind k) { return InputKey{k, 0, 0}; }
  static InputKey layout_char(char32_t c) { return InputKey{InputKeyKind::Layout, c, 0}; }
  static InputKey raw_code(uint16_t code) { return InputKey{InputKeyKind::Raw, 0, code}; }
  bool operator==(const InputKey& o) const {
    if (kind != o.kind) return false;
    if (kind == InputKeyKind::Layout) return layout == o.layout;
    if (kind == InputKeyKind::Raw) return raw == o.raw;
    return true;
  }
};

// The variant names, by index: the wire names and the debug text of the named keys.
inline constexpr std::string_view kInputKeyNames[kInputKeyCount] = {
    "Alt",        "Backspace",    "CapsLock", "Command", "Control",  "Delete",  "DownArrow",
    "End",        "Escape",       "F1",       "F10",     "F11",      "F12",     "F2",
    "F3",         "F4",           "F5",       "F6",      "F7",       "F8",      "F9",
    "Home",       "LeftArrow",    "Meta",     "Option",  "PageDown", "PageUp",  "Return",
    "RightArrow", "Shift",        "Space",    "Super",   "Tab",      "UpArrow", "Windows",
    "Numpad0",    "Numpad1",      "Numpad2",  "Numpad3", "Numpad4",  "Numpad5", "Numpad6",
    "Numpad7",    "Numpad8",      "Numpad9",  "Cancel",  "Clear",    "Pause",   "Kana",
    "Hangul",     "Junja",        "Final",    "Hanja",   "Kanji",    "Convert", "Select",
    "Print",      "Execute",      "Snapshot", "Insert",  "Help",     "Sleep",   "Separator",
    "VolumeUp",   "VolumeDown",   "Mute",     "Scroll",  "NumLock",  "RWin",    "Apps",
    "Multiply",   "Add",          "Subtract", "Decimal", "Divide",   "Equals",  "NumpadEnter",
    "RightShift", "RightControl", "RightAlt", "Layout",  "Raw"};

inline std::string_view input_key_name(InputKeyKind kind) {
  return kInputKeyNames[static_cast<size_t>(kind)];
}

}  // namespace inputsim
