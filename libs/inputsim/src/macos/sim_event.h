// The event builder: a key, button, move or scroll description turned into a platform event,
// with its own table of named keys and the flag mask of key-up events. Pure apart from the
// event source it is handed (and, for buttons, one pointer query); any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "libs/inputsim/src/keys.h"
#include "libs/inputsim/src/platform/input_platform.h"

namespace inputsim::macos {

// Kind of a raw key whose code is a macOS virtual key code; the builder posts no other kind.
inline constexpr uint16_t kRawKeyKindVirtualCode = 4;
inline constexpr uint8_t kSimKeyNamedCount = 145;

struct SimKey {
  struct Named {
    uint8_t number = 0;  // 0 to 144
    bool operator==(const Named&) const = default;
  };
  struct KeyCode {
    uint32_t code = 0;  // a virtual key code in its low 16 bits
    bool operator==(const KeyCode&) const = default;
  };
  struct RawKey {
    uint16_t kind = 0;
    uint16_t code = 0;
    bool operator==(const RawKey&) const = default;
  };
  std::variant<Named, KeyCode, RawKey> value;
  bool operator==(const SimKey&) const = default;
};

struct SimEvent {
  struct KeyDown {
    SimKey key;
  };
  struct KeyUp {
    SimKey key;
  };
  struct ButtonDown {
    InputMouseButton button;
  };
  struct ButtonUp {
    InputMouseButton button;
  };
  struct MoveTo {
    double x = 0;
    double y = 0;
  };
  struct Scroll {
    int64_t dx = 0;  // horizontal
    int64_t dy = 0;  // vertical
  };
  std::variant<KeyDown, KeyUp, ButtonDown, ButtonUp, MoveTo, Scroll> value;
};

struct SimulateError {
  bool operator==(const SimulateError&) const = default;
};
inline constexpr std::string_view kSimulateErrorText = "Could not simulate event";
inline constexpr std::string_view kSimulateErrorDebug = "SimulateError";

// Takes over the source and drops it on every path. A missing source is a failure.
tl::expected<std::unique_ptr<platform::Event>, SimulateError> build_sim_event(
    const SimEvent& event, std::shared_ptr<platform::EventSource> source,
    platform::InputPlatform& platform);

// Takes over the source; none when the event cannot be made.
std::unique_ptr<platform::Event> create_mouse_event(std::shared_ptr<platform::EventSource> source,
                                                    platform::EventType type,
                                                    platform::Point location, uint32_t button);

// REQUIRES: key is not a RawKey.
std::optional<uint16_t> sim_key_to_virtual_code(const SimKey& key);

// Clears flag bits of a key-up event for the keys that must not carry them; returns it.
platform::Event& mask_key_up_flags(platform::Event& event, uint16_t key_code);
// The mask applied to the flags of a key-up of this code; none leaves them alone.
std::optional<uint64_t> key_up_flag_mask(uint16_t key_code);

}  // namespace inputsim::macos

template <>
struct fmt::formatter<inputsim::macos::SimulateError> : fmt::formatter<std::string_view> {
  auto format(const inputsim::macos::SimulateError&, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(inputsim::macos::kSimulateErrorText, ctx);
  }
};
