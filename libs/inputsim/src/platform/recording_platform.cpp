/*
 * Stands in for a desktop by keeping everything in one shared State: settings that steer later
 * calls, a list of posted events, and counters. The platform, its event sources and its key
 * layouts each hold a shared pointer to that State, so a setting made on the platform reaches
 * event sources already handed out. Events are built by a source, filled in by the caller and
 * stored as copies by post. Input sources work differently: each takes a copy of its slot when it
 * is asked for, and later changes to the slot do not reach it. The State mutex is not recursive,
 * so code holding it must not call anything here that locks it again.
 */
#include "libs/inputsim/src/platform/recording_platform.h"

#include <algorithm>
#include <stdexcept>

namespace inputsim::platform {

// Returns a fresh map on each call, so a caller may alter its copy. Two codes may give the same
// text: 0x12 and 0x53 both type "1".
RecordingLayout RecordingLayout::us_ansi() {
  // The unshifted output of each key of a US keyboard in the ANSI arrangement, keypad
  // included: the keypad keys type digits and operators too, with higher codes.
  static const std::pair<uint16_t, char16_t> kKeys[] = {
      {0x00, u'a'}, {0x01, u's'}, {0x02, u'd'}, {0x03, u'f'}, {0x04, u'h'}, {0x05, u'g'},
      {0x06, u'z'}, {0x07, u'x'}, {0x08, u'c'}, {0x09, u'v'}, {0x0B, u'b'}, {0x0C, u'q'},
      {0x0D, u'w'}, {0x0E, u'e'}, {0x0F, u'r'}, {0x10, u'y'}, {0x11, u't'}, {0x12, u'1'},
      {0x13, u'2'}, {0x14, u'3'}, {0x15, u'4'}, {0x16, u'6'}, {0x17, u'5'}, {0x18, u'='},
      {0x19, u'9'}, {0x1A, u'7'}, {0x1B, u'-'}, {0x1C, u'8'}, {0x1D, u'0'}, {0x1E, u']'},
      {0x1F, u'o'}, {0x20, u'u'}, {0x21, u'['}, {0x22, u'i'}, {0x23, u'p'}, {0x24, u'\r'},
      {0x25, u'l'}, {0x26, u'j'}, {0x27, u'\''}, {0x28, u'k'}, {0x29, u';'}, {0x2A, u'\\'},
      {0x2B, u','}, {0x2C, u'/'}, {0x2D, u'n'}, {0x2E, u'm'}, {0x2F, u'.'}, {0x30, u'\t'},
      {0x31, u' '}, {0x32, u'`'}, {0x33, u'\b'}, {0x35, u'\x1b'}, {0x41, u'.'}, {0x43, u'*'},
      {0x45, u'+'}, {0x4B, u'/'}, {0x4C, u'\x03'}, {0x4E, u'-'}, {0x51, u'='}, {0x52, u'0'},
      {0x53, u'1'}, {0x54, u'2'}, {0x55, u'3'}, {0x56, u'4'}, {0x57, u'5'}, {0x58, u'6'},
      {0x59, u'7'}, {0x5B, u'8'}, {0x5C, u'9'},
  };
  RecordingLayout layout;
  for (const auto& [code, ch] : kKeys) layout.keys[code] = std::u16string(1, ch);
  return layout;
}

// Settings, records and counters behind one mutex. Hold it for each access, since sources and
// layouts reach the same object as the platform.
struct RecordingPlatform::State {
  mutable std::mutex mutex;
  // Index 1 is SourceState::HidSystem, index 0 is any other state; the setter and
  // create_event_source must use the same mapping.
  bool source_fails[2] = {false, false};
  bool event_fails = false;
  bool pointer_fails = false;
  uint64_t created_flags = 0;
  Point pointer;
  // Indexed by slot; an empty entry makes the matching query return null.
  std::optional<RecordingInputSource> sources[3];
  std::optional<double> double_click;
  bool double_click_throws = false;
  std::vector<Posted> posted;
  // Raised by the RecordingSource constructor and lowered by its destructor, so it falls only when
  // the last shared pointer to a source is released.
  int live_sources = 0;
  int source_queries = 0;
  int translations = 0;
};

namespace {

using State = RecordingPlatform::State;

// An event source whose results follow the settings in State at the moment of each create call,
// not those in force when the source was made.
class RecordingSource final : public EventSource {
 public:
  explicit RecordingSource(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->live_sources;
  }
  ~RecordingSource() override {
    std::lock_guard lock(state_->mutex);
    --state_->live_sources;
  }

  std::unique_ptr<Event> create_keyboard_event(uint16_t key_code, bool down) override {
    // make() has released the lock by the time it returns; the fields below are set without it
    // because no one else has the event yet.
    auto event = make(false);
    if (!event) return nullptr;
    event->type = down ? EventType::KeyDown : EventType::KeyUp;
    event->key_code = key_code;
    return event;
  }
  std::unique_ptr<Event> create_mouse_event(EventType type, Point location,
                                            uint32_t button) override {
    auto event = make(false);
    if (!event) return nullptr;
    // The location passed in replaces the recorded pointer position that make() filled in.
    event->type = type;
    event->location = location;
    event->mouse_button = button;
    return event;
  }
  std::unique_ptr<Event> create_scroll_event(ScrollUnit unit, uint32_t wheel_count,
                                             int32_t wheel1, int32_t wheel2,
                                             int32_t wheel3) override {
    auto event = make(false);
    if (!event) return nullptr;
    event->type = EventType::ScrollWheel;
    event->scroll_unit = unit;
    event->wheel_count = wheel_count;
    event->wheels[0] = wheel1;
    event->wheels[1] = wheel2;
    event->wheels[2] = wheel3;
    return event;
  }
  std::unique_ptr<Event> create_event() override { return make(true); }

 private:
  // Common start of every create method: null if creation is set to fail, otherwise an event with
  // the configured flags and pointer position. pointer_query is true only for create_event, so a
  // failing pointer query leaves keyboard, mouse and scroll events working.
  std::unique_ptr<Event> make(bool pointer_query) {
    std::lock_guard lock(state_->mutex);
    if (state_->event_fails || (pointer_query && state_->pointer_fails)) return nullptr;
    auto event = std::make_unique<Event>();
    event->flags = state_->created_flags;
    event->location = state_->pointer;
    return event;
  }

  std::shared_ptr<State> state_;
};

// Answers translations from its own copy of a table; State is used only to count the calls.
class RecordingKeyLayout final : public KeyLayout {
 public:
  RecordingKeyLayout(std::shared_ptr<State> state, RecordingLayout layout)
      : state_(std::move(state)), layout_(std::move(layout)) {}

  int32_t translate(uint16_t key_code, uint16_t, uint32_t modifier_state, uint32_t, uint32_t,
                    uint32_t&, size_t max_length, size_t& actual_length,
                    char16_t* out) const override {
    {
      std::lock_guard lock(state_->mutex);
      // Counted before the lookup, so calls that type nothing count too.
      ++state_->translations;
    }
    // Set before the early return, so a key with no text reports length 0 along with status 0.
    actual_length = 0;
    auto it = layout_.keys.find(key_code);
    // The table holds the unmodified layer only.
    if (modifier_state != 0 || it == layout_.keys.end()) return 0;
    const std::u16string& text = it->second;
    // Writes no more than the buffer holds. With a text of 3 units and max_length 2, two units are
    // written and actual_length becomes 3, so a caller must compare the two before reading out.
    std::copy_n(text.begin(), std::min(text.size(), max_length), out);
    actual_length = text.size();  // the full length, as a layout reports it
    return 0;
  }

 private:
  std::shared_ptr<State> state_;
  RecordingLayout layout_;
};

// An input source that owns its id and layout, independent of the slot it was copied from.
class RecordingInputSourceImpl final : public InputSource {
 public:
  RecordingInputSourceImpl(std::shared_ptr<State> state, RecordingInputSource spec)
      : id_(std::move(spec.id)) {
    // Without a layout in the spec, layout_ stays empty and unicode_key_layout() returns null.
    if (spec.layout) layout_.emplace(std::move(state), std::move(*spec.layout));
  }
  const KeyLayout* unicode_key_layout() const override {
    // Points into this object, so it is valid only while the input source lives.
    return layout_ ? &*layout_ : nullptr;
  }
  std::optional<std::string> id() const override { return id_; }

 private:
  std::optional<std::string> id_;
  std::optional<RecordingKeyLayout> layout_;
};

}  // namespace

// No lock is needed here: the State is not shared with anything until the constructor is done.
RecordingPlatform::RecordingPlatform() : state_(std::make_shared<State>()) {
  state_->sources[0] = RecordingInputSource{kUsAnsiSourceId, RecordingLayout::us_ansi()};
}

void RecordingPlatform::set_source_creation_fails(SourceState state, bool fails) {
  std::lock_guard lock(state_->mutex);
  state_->source_fails[state == SourceState::HidSystem ? 1 : 0] = fails;
}
// Also takes effect on sources that already exist, as make() reads the flag on each call.
void RecordingPlatform::set_event_creation_fails(bool fails) {
  std::lock_guard lock(state_->mutex);
  state_->event_fails = fails;
}
void RecordingPlatform::set_pointer_query_fails(bool fails) {
  std::lock_guard lock(state_->mutex);
  state_->pointer_fails = fails;
}
void RecordingPlatform::set_created_event_flags(uint64_t flags) {
  std::lock_guard lock(state_->mutex);
  state_->created_flags = flags;
}
void RecordingPlatform::set_pointer(Point location) {
  std::lock_guard lock(state_->mutex);
  state_->pointer = location;
}
// The slot indexes the array directly and must be 0, 1 or 2. Passing none empties the slot.
void RecordingPlatform::set_input_source(int slot, std::optional<RecordingInputSource> source) {
  std::lock_guard lock(state_->mutex);
  state_->sources[slot] = std::move(source);
}
void RecordingPlatform::set_double_click_interval(std::optional<double> seconds) {
  std::lock_guard lock(state_->mutex);
  state_->double_click = seconds;
}
void RecordingPlatform::set_double_click_interval_throws(bool throws) {
  std::lock_guard lock(state_->mutex);
  state_->double_click_throws = throws;
}

std::vector<RecordingPlatform::Posted> RecordingPlatform::posted() const {
  std::lock_guard lock(state_->mutex);
  // A copy made under the lock, in posting order; later posts do not change it.
  return state_->posted;
}
int RecordingPlatform::live_sources() const {
  std::lock_guard lock(state_->mutex);
  return state_->live_sources;
}
int RecordingPlatform::source_queries() const {
  std::lock_guard lock(state_->mutex);
  return state_->source_queries;
}
int RecordingPlatform::translations() const {
  std::lock_guard lock(state_->mutex);
  return state_->translations;
}

std::shared_ptr<EventSource> RecordingPlatform::create_event_source(SourceState state) {
  {
    // The lock must end with this block: the RecordingSource constructor locks the same mutex to
    // count itself, and would deadlock if it were still held.
    std::lock_guard lock(state_->mutex);
    if (state_->source_fails[state == SourceState::HidSystem ? 1 : 0]) return nullptr;
  }
  return std::make_shared<RecordingSource>(state_);
}

void RecordingPlatform::post(TapLocation tap, const Event& event) {
  std::lock_guard lock(state_->mutex);
  // Stores a copy, so the caller may change or free its event afterwards.
  state_->posted.push_back(Posted{tap, event});
}

// Shared body of the three current-source queries. It copies the slot under the lock and builds
// the source after releasing it.
std::unique_ptr<InputSource> RecordingPlatform::source_in_slot(int slot) {
  std::optional<RecordingInputSource> spec;
  {
    std::lock_guard lock(state_->mutex);
    // Counts queries of empty slots as well.
    ++state_->source_queries;
    spec = state_->sources[slot];
  }
  if (!spec) return nullptr;
  return std::make_unique<RecordingInputSourceImpl>(state_, std::move(*spec));
}

std::unique_ptr<InputSource> RecordingPlatform::current_keyboard_input_source() {
  return source_in_slot(0);
}
std::unique_ptr<InputSource> RecordingPlatform::current_keyboard_layout_input_source() {
  return source_in_slot(1);
}
std::unique_ptr<InputSource>
RecordingPlatform::current_ascii_capable_keyboard_layout_input_source() {
  return source_in_slot(2);
}

uint32_t RecordingPlatform::keyboard_type() { return 40; }  // an ANSI keyboard

std::optional<double> RecordingPlatform::double_click_interval() {
  std::lock_guard lock(state_->mutex);
  // Checked first, so the exception wins over an interval that is set; unwinding releases the
  // lock.
  if (state_->double_click_throws) throw std::runtime_error("double-click interval query failed");
  return state_->double_click;
}

}  // namespace inputsim::platform
