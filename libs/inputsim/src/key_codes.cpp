#include "libs/inputsim/src/key_codes.h"

#include <array>

#include "libs/zel_common/src/text/utf8.h"

namespace inputsim {

namespace {

using K = InputKeyKind;
constexpr uint16_t N = macos::macos_impl::kNoKeyCode;

// Named keys by InputKeyKind index (Layout and Raw have their own rules).
constexpr std::array<uint16_t, 80> kVirtualCodes = {
    0x3A, 0x33, 0x39, 0x37, 0x3B, 0x75, 0x7D, 0x77, 0x35,  // Alt .. Escape
    0x7A, 0x6D, 0x67, 0x6F,                                // F1 F10 F11 F12
    0x78, 0x63, 0x76, 0x60, 0x61, 0x62, 0x64, 0x65,        // F2 .. F9
    0x73, 0x7B, 0x37, 0x3A, 0x79, 0x74, 0x24, 0x7C,        // Home .. RightArrow
    0x38, 0x31, 0x37, 0x30, 0x7E, 0x37,                    // Shift .. Windows
    0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5B, 0x5C,  // Numpad0 .. Numpad9
    N,    0x47, N,    N,    N,    N,    N,    N,    N,     // Cancel .. Kanji
    N,    N,    N,    N,    0x69, N,    0x72, N,    N,     // Convert .. Separator
    0x48, 0x49, 0x4A, N,    0x47, 0x36, N,                 // VolumeUp .. Apps
    0x43, 0x45, 0x4E, 0x41, 0x4B, 0x51, 0x4C,              // Multiply .. NumpadEnter
    0x3C, 0x3E, 0x3D,                                      // RightShift .. RightAlt
};

// The position decides the code, so inserting or reordering entries changes what existing codes
// mean. Codes are not enumerators: Backspace is enumerator 1 but has code 2. Alt stands here twice
// and answers to both 1 and 45, so the table has no unique inverse.
constexpr std::array<K, 75> kControlKeys = {
    K::Alt,        K::Backspace, K::CapsLock,  K::Control,    K::Delete,     K::DownArrow,
    K::End,        K::Escape,    K::F1,        K::F10,        K::F11,        K::F12,
    K::F2,         K::F3,        K::F4,        K::F5,         K::F6,         K::F7,
    K::F8,         K::F9,        K::Home,      K::LeftArrow,  K::Meta,       K::Option,
    K::PageDown,   K::PageUp,    K::Return,    K::RightArrow, K::Shift,      K::Space,
    K::Tab,        K::UpArrow,   K::Numpad0,   K::Numpad1,    K::Numpad2,    K::Numpad3,
    K::Numpad4,    K::Numpad5,   K::Numpad6,   K::Numpad7,    K::Numpad8,    K::Numpad9,
    K::Cancel,     K::Clear,     K::Alt,       K::Pause,      K::Kana,       K::Hangul,
    K::Junja,      K::Final,     K::Hanja,     K::Kanji,      K::Convert,    K::Select,
    K::Print,      K::Execute,   K::Snapshot,  K::Insert,     K::Help,       K::Sleep,
    K::Separator,  K::Scroll,    K::NumLock,   K::RWin,       K::Apps,       K::Multiply,
    K::Add,        K::Subtract,  K::Decimal,   K::Divide,     K::Equals,     K::NumpadEnter,
    K::RightShift, K::RightControl, K::RightAlt,
};

}  // namespace

uint16_t map_key_to_virtual_code(macos::macos_impl::InputInjector& injector, const InputKey& key) {
  // Layout and Raw must leave before the array lookup: their enumerators are 80 and 81, and the
  // last index of kVirtualCodes is 79.
  if (key.kind == K::Layout) return macos::macos_impl::char_to_virtual_code(injector, key.layout);
  if (key.kind == K::Raw) return key.raw;
  // Kinds can share a code: Command, Meta, Super and Windows all give 0x37.
  return kVirtualCodes[static_cast<size_t>(key.kind)];
}

const std::unordered_map<int32_t, InputKey>& control_key_table() {
  // A function-local static: built once even when first uses race.
  static const std::unordered_map<int32_t, InputKey> table = [] {
    std::unordered_map<int32_t, InputKey> t;
    t.reserve(kControlKeys.size());
    for (size_t i = 0; i < kControlKeys.size(); ++i) {
      // Position 0 is stored under code 1 and the last position under 75, so 0 has no entry.
      t.emplace(static_cast<int32_t>(i + 1), InputKey::named(kControlKeys[i]));
    }
    return t;
  }();
  return table;
}

// Returns a copy of the key; zero, negative codes and codes above 75 give nullopt.
std::optional<InputKey> control_key(int32_t code) {
  const auto& table = control_key_table();
  auto it = table.find(code);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::string char_debug(char32_t c) {
  std::string out = "'";
  switch (c) {
    case U'\'': out += "\\'"; break;
    case U'\\': out += "\\\\"; break;
    case U'\n': out += "\\n"; break;
    case U'\r': out += "\\r"; break;
    case U'\t': out += "\\t"; break;
    case U'\0': out += "\\0"; break;
    default:
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
      } else {
        zel_common::append_utf8(out, c);
      }
  }
  out += "'";
  return out;
}

std::string input_key_fmt(const InputKey& key) {
  if (key.kind == K::Layout) return "Layout(" + char_debug(key.layout) + ")";
  if (key.kind == K::Raw) return fmt::format("Raw({})", key.raw);
  return std::string(input_key_name(key.kind));
}

}  // namespace inputsim
