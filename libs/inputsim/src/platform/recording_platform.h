// The platform without a desktop: posted events are kept for inspection, creation can be
// made to fail, live event sources are counted, and the keyboard input sources carry
// layouts of our own (a built-in US-ANSI one by default). Used on machines without a
// display and by the tests. Thread-safe: one lock guards the whole state.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/inputsim/src/platform/input_platform.h"

namespace inputsim::platform {

// A layout as a table: what each key code types without modifiers. Codes not in the table
// type nothing; an entry may be longer than a caller's buffer.
struct RecordingLayout {
  std::map<uint16_t, std::u16string> keys;
  static RecordingLayout us_ansi();
};

// What one of the three current-source queries answers.
struct RecordingInputSource {
  std::optional<std::string> id;
  std::optional<RecordingLayout> layout;  // none: the source has no translation table
};

inline constexpr const char* kUsAnsiSourceId = "us-ansi";

class RecordingPlatform final : public InputPlatform {
 public:
  struct Posted {
    TapLocation tap;
    Event event;
  };

  RecordingPlatform();

  // ---- What the tests set ----
  void set_source_creation_fails(SourceState state, bool fails);
  void set_event_creation_fails(bool fails);    // every create_* of every source
  void set_pointer_query_fails(bool fails);     // create_event only
  void set_created_event_flags(uint64_t flags); // flags of every new event
  void set_pointer(Point location);
  // Slot 0, 1, 2: the current keyboard, keyboard-layout, ASCII-capable layout source.
  // Slot 0 starts as the US-ANSI source, the other two as none.
  void set_input_source(int slot, std::optional<RecordingInputSource> source);
  void set_double_click_interval(std::optional<double> seconds);
  void set_double_click_interval_throws(bool throws);

  // ---- What the tests read ----
  std::vector<Posted> posted() const;
  int live_sources() const;
  int source_queries() const;  // current-source queries made so far
  int translations() const;    // layout translations made so far

  // ---- InputPlatform ----
  std::shared_ptr<EventSource> create_event_source(SourceState state) override;
  void post(TapLocation tap, const Event& event) override;
  std::unique_ptr<InputSource> current_keyboard_input_source() override;
  std::unique_ptr<InputSource> current_keyboard_layout_input_source() override;
  std::unique_ptr<InputSource> current_ascii_capable_keyboard_layout_input_source() override;
  uint32_t keyboard_type() override;
  std::optional<double> double_click_interval() override;

  // Shared with the sources, which outlive neither it nor a test.
  struct State;

 private:
  std::unique_ptr<InputSource> source_in_slot(int slot);

  std::shared_ptr<State> state_;
};

}  // namespace inputsim::platform
