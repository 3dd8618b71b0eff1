// The input injector: the process's event source for key events, the keyboard map of each
// layout it has met, and the flags written into the key events it posts. Also the lookup of
// the key that types a character on the current layout, with its US-ANSI fallback.
// An InputInjector is not thread-safe: its owner holds one lock for all work with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/inputsim/src/platform/input_platform.h"

namespace inputsim::macos::macos_impl {

inline constexpr uint16_t kNoKeyCode = 0xFFFF;
// Written into the user-data field of every key event the injector posts, so that the
// events can be told from the user's own.
inline constexpr int64_t kInjectedEventMark = 100;
inline constexpr uint16_t kF11KeyCode = 0x67;

using KeyboardMap = std::unordered_map<char32_t, uint16_t>;
// Input-source id to its keyboard map; filled once per id and never refreshed.
using LayoutCache = std::unordered_map<std::string, KeyboardMap>;

struct InputInjector {
  platform::InputPlatform* platform = nullptr;  // not owned; outlives the injector
  std::shared_ptr<platform::EventSource> event_source;  // none when it could not be made
  uint32_t double_click_interval_ms = 500;
  LayoutCache layout_cache;
  uint64_t flags = 0;
  bool skip_flags = false;  // true: posted key events keep their own flags
};

// Reads the double-click interval and makes the event source. Never fails.
InputInjector injector_new(platform::InputPlatform& platform);

// Applies the flags rule, marks the event as ours and posts it at the HID tap.
void post_tagged_key_event(platform::InputPlatform& platform, uint64_t flags, bool skip_flags,
                           std::unique_ptr<platform::Event> event, uint16_t key_code);

// The virtual key code of the key that types c without modifiers on the current layout;
// kNoKeyCode when neither the layout nor the fallback table has one.
uint16_t char_to_virtual_code(InputInjector& injector, char32_t c);

const KeyboardMap* find_layout_map(const LayoutCache& cache, std::string_view id);

// Runs the layout over the key codes 0 to 127; the highest code typing a character wins.
KeyboardMap create_keyboard_map(std::string_view id, const platform::KeyLayout& layout,
                                platform::InputPlatform& platform);

// The US-ANSI code of a character from U+0027 to U+007A typed without modifiers;
// kNoKeyCode for any other character.
uint16_t fallback_virtual_code(char32_t c);

// The first character of UTF-16 units, none when they hold an unpaired surrogate.
std::optional<char32_t> first_char_of_utf16(const char16_t* units, size_t count);

}  // namespace inputsim::macos::macos_impl
