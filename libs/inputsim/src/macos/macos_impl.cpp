#include "libs/inputsim/src/macos/macos_impl.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>

#include "libs/zel_common/src/logger.h"
#include "libs/zel_common/src/text/utf8.h"

namespace inputsim::macos::macos_impl {

namespace {

constexpr std::string_view kTarget = "inputsim::macos::macos_impl";

constexpr char32_t kFallbackFirst = U'\'';
constexpr char32_t kFallbackLast = U'z';
// The marker cannot be 0, because 0x00 is a real code, the one for 'a'.
constexpr uint16_t N = kNoKeyCode;

// Indexed by character minus U+0027.
constexpr std::array<uint16_t, 84> kFallback = {
    0x27, N,    N,    N,    N,    0x2B, 0x1B, 0x2F, 0x2C,              // ' ( ) * + , - . /
    0x1D, 0x12, 0x13, 0x14, 0x15, 0x17, 0x16, 0x1A, 0x1C, 0x19,        // 0 .. 9
    N,    0x29, N,    0x18, N,    N,    N,                             // : ; < = > ? @
    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,  // A .. M
    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,    N,  // N .. Z
    0x21, 0x2A, 0x1E, N,    N,    0x32,                                // [ \ ] ^ _ `
    0x00, 0x0B, 0x08, 0x02, 0x0E, 0x03, 0x05, 0x04, 0x22, 0x26, 0x28, 0x25, 0x2E,  // a .. m
    0x2D, 0x1F, 0x23, 0x0C, 0x0F, 0x01, 0x11, 0x20, 0x09, 0x0D, 0x07, 0x10, 0x06,  // n .. z
};
static_assert(kFallback.size() == kFallbackLast - kFallbackFirst + 1);

// The ids of input sources are converted into a buffer of this size, terminator included.
constexpr size_t kIdBufferSize = 255;
constexpr uint32_t kTranslateOptions = 0x80000000;
constexpr size_t kMaxUnits = 4;

// These characters bypass the layout and take their code from kFallback, wherever the current
// layout puts them: '7' is entry 16 and gives 0x1A.
bool layout_skipped(char32_t c) {
  return (c >= U'0' && c <= U'9') || c == U'-' || c == U'.' || c == U'/' || c == U'=';
}

// The first source that carries layout data, tried in the platform's order.
std::unique_ptr<platform::InputSource> source_with_layout(platform::InputPlatform& p) {
  using Query = std::unique_ptr<platform::InputSource> (platform::InputPlatform::*)();
  constexpr Query kQueries[] = {
      &platform::InputPlatform::current_keyboard_input_source,
      &platform::InputPlatform::current_keyboard_layout_input_source,
      &platform::InputPlatform::current_ascii_capable_keyboard_layout_input_source,
  };
  for (Query query : kQueries) {
    auto source = (p.*query)();
    // The source is returned rather than its layout, because the layout lives only as long as the
    // source that owns it.
    if (source && source->unicode_key_layout() != nullptr) return source;
  }
  return nullptr;
}

// The id as it fits the conversion buffer: up to its first zero byte, valid UTF-8.
std::optional<std::string> converted_id(const std::string& id) {
  // The size test covers the whole id, before the cut at a zero byte: 254 bytes pass, 255 do not,
  // even if a zero byte comes early.
  if (id.size() >= kIdBufferSize) return std::nullopt;
  std::string text = id.substr(0, id.find('\0'));
  if (!zel_common::is_valid_utf8(text)) return std::nullopt;
  return text;
}

uint16_t code_in(const KeyboardMap& map, char32_t c) {
  auto it = map.find(c);
  return it == map.end() ? kNoKeyCode : it->second;
}

}  // namespace

InputInjector injector_new(platform::InputPlatform& platform) {
  InputInjector injector;
  injector.platform = &platform;
  uint32_t interval = 500;
  std::optional<double> seconds;
  try {
    seconds = platform.double_click_interval();
  } catch (const std::exception&) {
    seconds.reset();  // keeps 500, as when the desktop has no such setting
  }
  // Zero, a negative value and NaN all fail this test and keep 500.
  if (seconds && *seconds > 0) {
    // Clamped before the cast, since converting a double outside the range of uint32_t is
    // undefined. 0.25 seconds gives 250; fractions of a millisecond are cut off.
    const double ms = std::clamp(*seconds * 1000.0, 0.0, 4294967295.0);
    interval = static_cast<uint32_t>(ms);
    LOG_INFO(kTarget, "double click interval: {}ms", interval);
  }
  injector.double_click_interval_ms = interval;
  injector.event_source = platform.create_event_source(platform::SourceState::CombinedSession);
  return injector;
}

// The event must not be null. It is owned here and freed on return, after the post.
void post_tagged_key_event(platform::InputPlatform& platform, uint64_t flags, bool skip_flags,
                           std::unique_ptr<platform::Event> event, uint16_t key_code) {
  if (!skip_flags) {
    // An F11 with no flags to apply keeps its own.
    if (key_code != kF11KeyCode || flags != 0) event->flags = flags;
  }
  event->source_user_data = kInjectedEventMark;
  platform.post(platform::TapLocation::Hid, *event);
}

// Tries the layout first and the fixed table second. A missing source, an unusable id or a
// character absent from the map all end in the fallback, so a character the layout lacks can still
// get its US code.
uint16_t char_to_virtual_code(InputInjector& injector, char32_t c) {
  if (!layout_skipped(c)) {
    uint16_t code = kNoKeyCode;
    if (auto source = source_with_layout(*injector.platform)) {
      const platform::KeyLayout* layout = source->unicode_key_layout();
      std::optional<std::string> raw_id = source->id();
      std::optional<std::string> id = raw_id ? converted_id(*raw_id) : std::nullopt;
      if (id) {
        // Because the id is read anew on each call, a switch of layout selects another map without
        // any reset. An empty map counts as found too and is not built again.
        if (const KeyboardMap* map = find_layout_map(injector.layout_cache, *id)) {
          code = code_in(*map, c);
        } else {
          KeyboardMap built = create_keyboard_map(*id, *layout, *injector.platform);
          // Read before the map is moved into the cache.
          code = code_in(built, c);
          injector.layout_cache.emplace(*id, std::move(built));
        }
      }
    }
    if (code != kNoKeyCode) return code;
  }
  return fallback_virtual_code(c);
}

// The pointer leads into the cache and survives later insertions, but not the removal of its
// entry.
const KeyboardMap* find_layout_map(const LayoutCache& cache, std::string_view id) {
  auto it = cache.find(std::string(id));
  return it == cache.end() ? nullptr : &it->second;
}

KeyboardMap create_keyboard_map(std::string_view id, const platform::KeyLayout& layout,
                                platform::InputPlatform& platform) {
  LOG_INFO(kTarget, "Create keyboard map for {}", id);
  KeyboardMap map;
  uint32_t dead_key_state = 0;  // handed on from key to key, as a typist's state would be
  for (uint16_t k = 0; k < 128; ++k) {
    // Units and length start from zero for each key, so a key that yields nothing is skipped
    // below.
    char16_t units[kMaxUnits] = {};
    size_t length = 0;
    layout.translate(k, platform::kKeyActionDisplay, 0, platform.keyboard_type() & 0xFF,
                     kTranslateOptions, dead_key_state, kMaxUnits, length, units);
    // A layout may report the whole length of a longer output; only the buffer is ours.
    length = std::min(length, kMaxUnits);
    if (length == 0) continue;
    // Plain assignment lets a later key replace an earlier one that types the same character.
    if (auto ch = first_char_of_utf16(units, length)) map[*ch] = k;
  }
  return map;
}

uint16_t fallback_virtual_code(char32_t c) {
  // The range test comes before the subtraction, which is unsigned and would wrap for smaller
  // characters. 'a' gives 0x61 - 0x27 = 58, whose entry is 0x00.
  if (c < kFallbackFirst || c > kFallbackLast) return kNoKeyCode;
  return kFallback[c - kFallbackFirst];
}

std::optional<char32_t> first_char_of_utf16(const char16_t* units, size_t count) {
  std::optional<char32_t> first;
  // The loop runs on after the first character is found, because an unpaired surrogate anywhere in
  // the units voids the result.
  for (size_t i = 0; i < count; ++i) {
    const char16_t u = units[i];
    char32_t cp = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= count || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The
      // extra step of i then passes the low half, which would otherwise count as unpaired.
      cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    if (!first) first = cp;
  }
  return first;
}

}  // namespace inputsim::macos::macos_impl
