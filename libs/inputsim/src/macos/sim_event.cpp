/*
 * Builds platform events from descriptions without posting them. build_sim_event dispatches on the
 * kind of description; keys are first resolved to a virtual code, buttons first ask where the
 * pointer is, and moves and scrolls go straight to the event source. Any step that yields nothing
 * becomes the one SimulateError, which carries no cause. Key-up events also have their flags
 * masked according to the key code before they are returned.
 */
#include "libs/inputsim/src/macos/sim_event.h"

#include <array>
#include <limits>

namespace inputsim::macos {

namespace {

using platform::Event;
using platform::EventType;
using Built = tl::expected<std::unique_ptr<Event>, SimulateError>;

constexpr uint16_t N = 0xFFFF;  // no code

// Named keys by number.
constexpr std::array<uint16_t, kSimKeyNamedCount> kNamedCodes = {
    0x3A, 0x3D, 0x33, 0x39, 0x3B, 0x3E, 0x75, 0x7D, 0x77, 0x35,  // 0
    0x7A, 0x6D, 0x67, 0x6F, 0x69, 0x6B, 0x71, 0x6A, 0x40, 0x4F,  // 10
    0x50, 0x5A, N,    N,    N,    N,    0x78, 0x63, 0x76, 0x60,  // 20
    0x61, 0x62, 0x64, 0x65, 0x73, 0x7B, 0x37, 0x36, 0x79, 0x74,  // 30
    0x24, 0x7C, 0x38, 0x3C, 0x31, 0x30, 0x7E, N,    N,    N,     // 40
    0x47, 0x32, 0x12, 0x13, 0x14, 0x15, 0x17, 0x16, 0x1A, 0x1C,  // 50
    0x19, 0x1D, 0x1B, 0x18, 0x0C, 0x0D, 0x0E, 0x0F, 0x11, 0x10,  // 60
    0x20, 0x22, 0x1F, 0x23, 0x21, 0x1E, 0x00, 0x01, 0x02, 0x03,  // 70
    0x05, 0x04, 0x26, 0x28, 0x25, 0x29, 0x27, 0x2A, 0x0A, 0x5E,  // 80
    0x5D, N,    0x06, 0x07, 0x08, 0x09, 0x0B, 0x2D, 0x2E, 0x2B,  // 90
    0x2F, 0x2C, 0x72, 0x4C, 0x4E, 0x45, 0x43, 0x4B, 0x41, 0x51,  // 100
    0x5F, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5B,  // 110
    0x5C, 0x48, 0x49, 0x4A, 0x68, 0x66, N,    N,    N,    0x3F,  // 120
    0x6E, N,    N,    N,    N,    N,    N,    N,    N,    N,     // 130
    N,    N,    N,    N,    N,                                   // 140
};

// Raw keys are settled here because sim_key_to_virtual_code returns none for them. A raw code of
// the accepted kind is passed on unchecked.
std::optional<uint16_t> key_code_of(const SimKey& key) {
  if (const auto* raw = std::get_if<SimKey::RawKey>(&key.value)) {
    if (raw->kind != kRawKeyKindVirtualCode) return std::nullopt;
    return raw->code;
  }
  return sim_key_to_virtual_code(key);
}

Built key_event(const SimKey& key, bool down, std::shared_ptr<platform::EventSource> source) {
  auto code = key_code_of(key);
  if (!code) return tl::unexpected(SimulateError{});
  // The source is dereferenced without a test; build_sim_event has already turned a null one away.
  auto event = source->create_keyboard_event(*code, down);
  source.reset();
  if (!event) return tl::unexpected(SimulateError{});
  // Key-down events keep the flags the source gave them.
  if (!down) mask_key_up_flags(*event, *code);
  return event;
}

Built button_event(InputMouseButton button, bool down,
                   std::shared_ptr<platform::EventSource> source,
                   platform::InputPlatform& platform) {
  platform::Point location;
  {
    // A button description has no position, so a blank event from a separate HID source supplies
    // the current pointer location. Without it the click would land at the default point 0, 0.
    auto hid = platform.create_event_source(platform::SourceState::HidSystem);
    if (!hid) return tl::unexpected(SimulateError{});
    auto probe = hid->create_event();
    hid.reset();
    if (!probe) return tl::unexpected(SimulateError{});
    location = probe->location;
  }
  EventType type;
  if (button == InputMouseButton::Left) {
    type = down ? EventType::LeftMouseDown : EventType::LeftMouseUp;
  } else if (button == InputMouseButton::Right) {
    type = down ? EventType::RightMouseDown : EventType::RightMouseUp;
  } else {
    // Only left and right have event types here; the other buttons and the scroll directions fail,
    // after the pointer query has been made.
    return tl::unexpected(SimulateError{});
  }
  auto event = create_mouse_event(std::move(source), type, location, 0);
  if (!event) return tl::unexpected(SimulateError{});
  return event;
}

bool fits_i32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

}  // namespace

Built build_sim_event(const SimEvent& event, std::shared_ptr<platform::EventSource> source,
                      platform::InputPlatform& platform) {
  // Checked once for all kinds, since the branches below use the source directly.
  if (!source) return tl::unexpected(SimulateError{});
  return std::visit(
      [&](const auto& e) -> Built {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, SimEvent::KeyDown>) {
          // The lambda holds the source by reference, and moving from it is fine because a single
          // branch runs per call.
          return key_event(e.key, true, std::move(source));
        } else if constexpr (std::is_same_v<T, SimEvent::KeyUp>) {
          return key_event(e.key, false, std::move(source));
        } else if constexpr (std::is_same_v<T, SimEvent::ButtonDown>) {
          return button_event(e.button, true, std::move(source), platform);
        } else if constexpr (std::is_same_v<T, SimEvent::ButtonUp>) {
          return button_event(e.button, false, std::move(source), platform);
        } else if constexpr (std::is_same_v<T, SimEvent::MoveTo>) {
          auto made = source->create_mouse_event(EventType::MouseMoved, {e.x, e.y}, 0);
          source.reset();
          if (!made) return tl::unexpected(SimulateError{});
          return made;
        } else {
          // This branch takes what the others leave, which is Scroll. Both distances are tested
          // before the casts, as a value such as 2147483648 would not survive the narrowing to 32
          // bits.
          if (!fits_i32(e.dx) || !fits_i32(e.dy)) return tl::unexpected(SimulateError{});
          // Vertical comes first because wheel 1 is the vertical one: dx 3 and dy -10 are passed
          // as -10, 3, 0.
          auto made = source->create_scroll_event(platform::ScrollUnit::Pixel, 2,
                                                  static_cast<int32_t>(e.dy),
                                                  static_cast<int32_t>(e.dx), 0);
          source.reset();
          if (!made) return tl::unexpected(SimulateError{});
          return made;
        }
      },
      event.value);
}

std::unique_ptr<Event> create_mouse_event(std::shared_ptr<platform::EventSource> source,
                                          EventType type, platform::Point location,
                                          uint32_t button) {
  if (!source) return nullptr;
  return source->create_mouse_event(type, location, button);
}

std::optional<uint16_t> sim_key_to_virtual_code(const SimKey& key) {
  if (const auto* code = std::get_if<SimKey::KeyCode>(&key.value)) {
    // Higher bits are dropped: 0x1003A gives 0x3A.
    return static_cast<uint16_t>(code->code & 0xFFFF);
  }
  const auto* named = std::get_if<SimKey::Named>(&key.value);
  // The bound keeps numbers from 145 up, which a uint8_t can hold, away from the array.
  if (named == nullptr || named->number >= kSimKeyNamedCount) return std::nullopt;
  const uint16_t code = kNamedCodes[named->number];
  if (code == N) return std::nullopt;
  return code;
}

// The groups do not overlap, so the order of the tests does not matter. Codes are decimal here and
// hexadecimal in the table above: 123 to 126 are 0x7B to 0x7E.
std::optional<uint64_t> key_up_flag_mask(uint16_t key_code) {
  const uint16_t k = key_code;
  if (k == 114) return 0x3F0100;
  if (k >= 123 && k <= 126) return 0x5F0100;
  const bool function_like = k == 64 || k == 71 || k == 79 || k == 80 ||
                             (k >= 96 && k <= 101) || k == 103 || (k >= 105 && k <= 107) ||
                             k == 109 || k == 111 || k == 113 || (k >= 115 && k <= 122) ||
                             (k >= 129 && k <= 131) || k == 144 || k == 145;
  if (function_like) return 0x7F0100;
  return std::nullopt;
}

Event& mask_key_up_flags(Event& event, uint16_t key_code) {
  // The mask names the bits that stay. A key-up of 123 with flags 0xA00100 keeps 0xA00100 &
  // 0x5F0100 = 0x100, while code 103 would keep 0x200100.
  if (auto mask = key_up_flag_mask(key_code)) event.flags &= *mask;
  return event;
}

}  // namespace inputsim::macos
