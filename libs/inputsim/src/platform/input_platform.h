// What input synthesis asks of the desktop: event sources that make key, mouse and scroll
// events, posting them, the current keyboard input source with its layout translation, and
// the double-click interval. The code above it speaks the macOS vocabulary (virtual key
// codes, event types, flags); an implementation maps that to its own desktop.
// default_input_platform() picks the X11 implementation when DISPLAY names a display that
// answers, else the recording one. Implementations are thread-safe unless they say otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace inputsim::platform {

enum class SourceState : int32_t { CombinedSession = 0, HidSystem = 1 };

enum class EventType : uint32_t {
  Null = 0,
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  KeyDown = 10,
  KeyUp = 11,
  ScrollWheel = 22,
};

enum class TapLocation : uint32_t { Hid = 0, Session = 1, AnnotatedSession = 2 };
enum class ScrollUnit : uint32_t { Pixel = 0, Line = 1 };

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// One event as the code above the layer builds it; an implementation posts it as it can.
struct Event {
  EventType type = EventType::Null;
  uint16_t key_code = 0;      // key events
  Point location;             // mouse events, and the pointer position of a Null event
  uint32_t mouse_button = 0;  // mouse events
  ScrollUnit scroll_unit = ScrollUnit::Pixel;
  uint32_t wheel_count = 0;
  int32_t wheels[3] = {0, 0, 0};  // wheel 1 is vertical, wheel 2 horizontal
  uint64_t flags = 0;
  int64_t source_user_data = 0;  // the marker field a poster may set
  bool operator==(const Event&) const = default;
};

// Makes events. Held by shared_ptr: a copy is a retained reference, dropping it a release.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Each returns none when the event cannot be made.
  virtual std::unique_ptr<Event> create_keyboard_event(uint16_t key_code, bool down) = 0;
  virtual std::unique_ptr<Event> create_mouse_event(EventType type, Point location,
                                                    uint32_t button) = 0;
  virtual std::unique_ptr<Event> create_scroll_event(ScrollUnit unit, uint32_t wheel_count,
                                                     int32_t wheel1, int32_t wheel2,
                                                     int32_t wheel3) = 0;
  // A Null event at the current pointer position.
  virtual std::unique_ptr<Event> create_event() = 0;
};

// The translation of a key layout: key code and modifiers to UTF-16 units.
class KeyLayout {
 public:
  virtual ~KeyLayout() = default;
  // Writes at most max_length units to out and their number to actual_length (which may
  // report more than max_length when the key types more). dead_key_state carries a pending
  // dead key from call to call. Returns 0 on success.
  virtual int32_t translate(uint16_t key_code, uint16_t key_action, uint32_t modifier_state,
                            uint32_t keyboard_type, uint32_t options,
                            uint32_t& dead_key_state, size_t max_length,
                            size_t& actual_length, char16_t* out) const = 0;
};

inline constexpr uint16_t kKeyActionDisplay = 3;

// One keyboard input source: its layout (none when it has no translation table) and its id.
class InputSource {
 public:
  virtual ~InputSource() = default;
  // Lives as long as the source.
  virtual const KeyLayout* unicode_key_layout() const = 0;
  virtual std::optional<std::string> id() const = 0;
};

class InputPlatform {
 public:
  virtual ~InputPlatform() = default;
  // None when no source can be made.
  virtual std::shared_ptr<EventSource> create_event_source(SourceState state) = 0;
  virtual void post(TapLocation tap, const Event& event) = 0;
  // The three ways of asking for the current keyboard source, tried in this order by a
  // caller that needs a layout; each may give none.
  virtual std::unique_ptr<InputSource> current_keyboard_input_source() = 0;
  virtual std::unique_ptr<InputSource> current_keyboard_layout_input_source() = 0;
  virtual std::unique_ptr<InputSource> current_ascii_capable_keyboard_layout_input_source() = 0;
  virtual uint32_t keyboard_type() = 0;
  // Seconds; none when the desktop has no such setting. May throw.
  virtual std::optional<double> double_click_interval() = 0;
};

// The process-wide platform, chosen on first use.
InputPlatform& default_input_platform();

}  // namespace inputsim::platform
