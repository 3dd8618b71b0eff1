// From an `InputKey` to the macOS virtual key code that posts it, the table of control-key
// codes that records of held keys carry, and the debug text of a key for log lines.
// Pure lookups (a `Layout` key consults the injector's keyboard map): any thread; the
// injector's owner holds its lock around map_key_to_virtual_code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "libs/inputsim/src/keys.h"
#include "libs/inputsim/src/macos/macos_impl.h"

namespace inputsim {

// 0xFFFF when the key has none; a `Raw` key gives its number unchecked.
uint16_t map_key_to_virtual_code(macos::macos_impl::InputInjector& injector, const InputKey& key);

// Control-key code to key; built once, read-only afterwards.
const std::unordered_map<int32_t, InputKey>& control_key_table();
std::optional<InputKey> control_key(int32_t code);

// The debug text: the variant name, Layout('a') or Raw(113).
std::string input_key_fmt(const InputKey& key);
// A character between single quotes, with backslash escapes for quote, backslash and
// control characters.
std::string char_debug(char32_t c);

}  // namespace inputsim

template <>
struct fmt::formatter<inputsim::InputKey> : fmt::formatter<std::string_view> {
  auto format(const inputsim::InputKey& key, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(inputsim::input_key_fmt(key), ctx);
  }
};
