/*
 * Turns events into XTest requests and reads the keyboard map through XKB, all over one display
 * connection. Opening checks both extensions and fills a table from virtual key codes to the
 * display's keycodes; post uses that table, and each input source query reads it anew. Sources
 * build events in memory, and nothing is sent to the display until post. The platform and its
 * event sources share the Connection, which closes the display when the last of them goes. Its
 * mutex must be held around each Xlib call and each use of the table once the connection is
 * shared. Input sources and layouts are snapshots that need neither the connection nor the lock.
 */
#include "libs/inputsim/src/platform/x11_platform.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace inputsim::platform {

namespace {

// Virtual key codes 0 to 127 and the XKB name of the key at the same place on a PC keyboard.
constexpr std::pair<uint16_t, const char*> kKeyNames[] = {
    {0x00, "AC01"}, {0x01, "AC02"}, {0x02, "AC03"}, {0x03, "AC04"}, {0x04, "AC06"},
    {0x05, "AC05"}, {0x06, "AB01"}, {0x07, "AB02"}, {0x08, "AB03"}, {0x09, "AB04"},
    {0x0A, "LSGT"}, {0x0B, "AB05"}, {0x0C, "AD01"}, {0x0D, "AD02"}, {0x0E, "AD03"},
    {0x0F, "AD04"}, {0x10, "AD06"}, {0x11, "AD05"}, {0x12, "AE01"}, {0x13, "AE02"},
    {0x14, "AE03"}, {0x15, "AE04"}, {0x16, "AE06"}, {0x17, "AE05"}, {0x18, "AE12"},
    {0x19, "AE09"}, {0x1A, "AE07"}, {0x1B, "AE11"}, {0x1C, "AE08"}, {0x1D, "AE10"},
    {0x1E, "AD12"}, {0x1F, "AD09"}, {0x20, "AD07"}, {0x21, "AD11"}, {0x22, "AD08"},
    {0x23, "AD10"}, {0x24, "RTRN"}, {0x25, "AC09"}, {0x26, "AC07"}, {0x27, "AC11"},
    {0x28, "AC08"}, {0x29, "AC10"}, {0x2A, "BKSL"}, {0x2B, "AB08"}, {0x2C, "AB10"},
    {0x2D, "AB06"}, {0x2E, "AB07"}, {0x2F, "AB09"}, {0x30, "TAB"},  {0x31, "SPCE"},
    {0x32, "TLDE"}, {0x33, "BKSP"}, {0x35, "ESC"},  {0x36, "RWIN"}, {0x37, "LWIN"},
    {0x38, "LFSH"}, {0x39, "CAPS"}, {0x3A, "LALT"}, {0x3B, "LCTL"}, {0x3C, "RTSH"},
    {0x3D, "RALT"}, {0x3E, "RCTL"}, {0x40, "FK17"}, {0x41, "KPDL"}, {0x43, "KPMU"},
    {0x45, "KPAD"}, {0x47, "NMLK"}, {0x48, "VOL+"}, {0x49, "VOL-"}, {0x4A, "MUTE"},
    {0x4B, "KPDV"}, {0x4C, "KPEN"}, {0x4E, "KPSU"}, {0x4F, "FK18"}, {0x50, "FK19"},
    {0x51, "KPEQ"}, {0x52, "KP0"},  {0x53, "KP1"},  {0x54, "KP2"},  {0x55, "KP3"},
    {0x56, "KP4"},  {0x57, "KP5"},  {0x58, "KP6"},  {0x59, "KP7"},  {0x5A, "FK20"},
    {0x5B, "KP8"},  {0x5C, "KP9"},  {0x5D, "AE13"}, {0x5E, "AB11"}, {0x5F, "I129"},
    {0x60, "FK05"}, {0x61, "FK06"}, {0x62, "FK07"}, {0x63, "FK03"}, {0x64, "FK08"},
    {0x65, "FK09"}, {0x66, "HJCV"}, {0x67, "FK11"}, {0x68, "HNGL"}, {0x69, "FK13"},
    {0x6A, "FK16"}, {0x6B, "FK14"}, {0x6D, "FK10"}, {0x6E, "COMP"}, {0x6F, "FK12"},
    {0x71, "FK15"}, {0x72, "INS"},  {0x73, "HOME"}, {0x74, "PGUP"}, {0x75, "DELE"},
    {0x76, "FK04"}, {0x77, "END"},  {0x78, "FK02"}, {0x79, "PGDN"}, {0x7A, "FK01"},
    {0x7B, "LEFT"}, {0x7C, "RGHT"}, {0x7D, "DOWN"}, {0x7E, "UP"},
};

// X button numbers: 2 is the middle button, hence 3 for the right one. Wheel steps are ordinary
// button clicks in X, with numbers 4 to 7.
constexpr unsigned kButtonLeft = 1;
constexpr unsigned kButtonRight = 3;
constexpr unsigned kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

// The display connection and what was read from its keyboard description.
struct Connection {
  std::mutex mutex;  // guards every use of display and keycodes
  // Null until open_x11_platform sets it, and still null if opening fails, which is why the
  // destructor checks.
  Display* display = nullptr;
  std::array<KeyCode, 128> keycodes{};  // by virtual code; 0 where the display has no key

  ~Connection() {
    if (display != nullptr) XCloseDisplay(display);
  }

  // REQUIRES: mutex held. Reads the key names anew: the keymap may have changed.
  XkbDescPtr read_keyboard() {
    XkbDescPtr xkb = XkbGetMap(display, XkbKeySymsMask, XkbUseCoreKbd);
    if (xkb == nullptr) return nullptr;
    // The key map comes without names, so they are fetched into the same description. The caller
    // owns the result and must free it with XkbFreeKeyboard; on failure it is freed here.
    if (XkbGetNames(display, XkbKeyNamesMask | XkbGroupNamesMask | XkbSymbolsNameMask, xkb) !=
        Success) {
      XkbFreeKeyboard(xkb, 0, True);
      return nullptr;
    }
    // Clears old entries first, so that a key gone from the keymap does not keep its former
    // keycode.
    keycodes.fill(0);
    for (const auto& [vk, name] : kKeyNames) {
      // kc is an int because max_key_code can be 255: a KeyCode, one byte wide, would wrap to 0
      // and the loop would not end.
      for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
        // XKB key names are fields of four bytes with no terminator when full, as in "AC01";
        // shorter ones such as "TAB" are padded with zeros. The bounded compare handles both.
        if (std::strncmp(xkb->names->keys[kc].name, name, XkbKeyNameLength) == 0) {
          keycodes[vk] = static_cast<KeyCode>(kc);
          // The lowest keycode with the name wins.
          break;
        }
      }
    }
    return xkb;
  }

  // Sends the buffered requests without waiting for the server to handle them. The mutex must be
  // held.
  void flush() { XFlush(display); }
};

// A fixed table of one character per virtual code, 0 where the key types none. It never touches
// the display, so translate needs no lock.
class X11Layout final : public KeyLayout {
 public:
  explicit X11Layout(std::array<char32_t, 128> chars) : chars_(chars) {}

  int32_t translate(uint16_t key_code, uint16_t, uint32_t modifier_state, uint32_t, uint32_t,
                    uint32_t&, size_t max_length, size_t& actual_length,
                    char16_t* out) const override {
    actual_length = 0;
    // Only the unmodified level was read.
    if (key_code >= chars_.size() || modifier_state != 0) return 0;
    const char32_t c = chars_[key_code];
    if (c == 0) return 0;
    char16_t units[2];
    size_t n = 1;
    // Characters above U+FFFF need two UTF-16 units. For U+1F600 the offset is 0xF600: its upper
    // bits 0x3D give 0xD83D, its lower ten bits 0x200 give 0xDE00.
    if (c >= 0x10000) {
      units[0] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      units[1] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      n = 2;
    } else {
      units[0] = static_cast<char16_t>(c);
    }
    // Stops at max_length, while actual_length reports the full count; with room for one unit, a
    // pair writes only its first unit and reports 2.
    for (size_t i = 0; i < n && i < max_length; ++i) out[i] = units[i];
    actual_length = n;
    return 0;
  }

 private:
  std::array<char32_t, 128> chars_;  // by virtual code
};

// Owns its id and layout; the pointer from unicode_key_layout() is valid only as long as this
// object.
class X11InputSource final : public InputSource {
 public:
  X11InputSource(std::string id, std::array<char32_t, 128> chars)
      : id_(std::move(id)), layout_(chars) {}
  const KeyLayout* unicode_key_layout() const override { return &layout_; }
  std::optional<std::string> id() const override { return id_; }

 private:
  std::string id_;
  X11Layout layout_;
};

// Keyboard, mouse and scroll events are plain records filled from the arguments, without a lock or
// a request to the server. Only create_event asks the display.
class X11Source final : public EventSource {
 public:
  explicit X11Source(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

  std::unique_ptr<Event> create_keyboard_event(uint16_t key_code, bool down) override {
    auto e = std::make_unique<Event>();
    e->type = down ? EventType::KeyDown : EventType::KeyUp;
    // Not checked here; post drops codes that it cannot place.
    e->key_code = key_code;
    return e;
  }
  std::unique_ptr<Event> create_mouse_event(EventType type, Point location,
                                            uint32_t button) override {
    auto e = std::make_unique<Event>();
    e->type = type;
    e->location = location;
    e->mouse_button = button;
    return e;
  }
  std::unique_ptr<Event> create_scroll_event(ScrollUnit unit, uint32_t wheel_count,
                                             int32_t wheel1, int32_t wheel2,
                                             int32_t wheel3) override {
    auto e = std::make_unique<Event>();
    e->type = EventType::ScrollWheel;
    e->scroll_unit = unit;
    e->wheel_count = wheel_count;
    e->wheels[0] = wheel1;
    e->wheels[1] = wheel2;
    e->wheels[2] = wheel3;
    return e;
  }
  // Makes an event that carries the current pointer position in root window coordinates; its type
  // is left at the default.
  std::unique_ptr<Event> create_event() override {
    std::lock_guard lock(conn_->mutex);
    Window root_return, child;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned mask = 0;
    // False means that the pointer is not on the screen of this root window, so there is no
    // position to give and the result is null.
    if (!XQueryPointer(conn_->display, DefaultRootWindow(conn_->display), &root_return, &child,
                       &root_x, &root_y, &win_x, &win_y, &mask)) {
      return nullptr;
    }
    auto e = std::make_unique<Event>();
    e->location = Point{static_cast<double>(root_x), static_cast<double>(root_y)};
    return e;
  }

 private:
  std::shared_ptr<Connection> conn_;
};

// All public calls that reach the display take the connection's mutex themselves; the private
// move_to and click rely on the caller holding it.
class X11Platform final : public InputPlatform {
 public:
  explicit X11Platform(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

  // The requested state makes no difference here: every source shares this connection.
  std::shared_ptr<EventSource> create_event_source(SourceState) override {
    return std::make_shared<X11Source>(conn_);
  }

  // Sends one event and flushes. Events with nothing to send return early: a Null event, or a key
  // without a place on this display.
  void post(TapLocation, const Event& event) override {
    // X has no event flags or user-data field: modifiers come from the keys held.
    std::lock_guard lock(conn_->mutex);
    Display* d = conn_->display;
    switch (event.type) {
      case EventType::KeyDown:
      case EventType::KeyUp: {
        if (event.key_code >= conn_->keycodes.size()) return;
        // Uses the table from the latest read_keyboard call, made at opening or by an input source
        // query. 0 can mark a missing key because X keycodes start at 8.
        const KeyCode kc = conn_->keycodes[event.key_code];
        if (kc == 0) return;
        // The last argument is a delay; CurrentTime is 0, so the event happens at once.
        XTestFakeKeyEvent(d, kc, event.type == EventType::KeyDown, CurrentTime);
        break;
      }
      case EventType::LeftMouseDown:
      case EventType::LeftMouseUp:
      case EventType::RightMouseDown:
      case EventType::RightMouseUp: {
        const bool left = event.type == EventType::LeftMouseDown ||
                          event.type == EventType::LeftMouseUp;
        const bool down = event.type == EventType::LeftMouseDown ||
                          event.type == EventType::RightMouseDown;
        // A fake button event carries no position and acts where the pointer is, so the pointer
        // has to be moved first.
        move_to(event.location);
        XTestFakeButtonEvent(d, left ? kButtonLeft : kButtonRight, down, CurrentTime);
        break;
      }
      case EventType::MouseMoved:
        move_to(event.location);
        break;
      case EventType::ScrollWheel:
        // One wheel click per axis and event, whatever the distance.
        if (event.wheels[0] != 0) click(event.wheels[0] > 0 ? kWheelUp : kWheelDown);
        // The sign alone picks the direction: wheels of {-120, 0} give a single click of button 5,
        // and a positive second wheel scrolls left. The third wheel is not used.
        if (event.wheels[1] != 0) click(event.wheels[1] > 0 ? kWheelLeft : kWheelRight);
        break;
      case EventType::Null:
        return;
    }
    // Without the flush, requests could stay in Xlib's buffer until a later call happens to send
    // them.
    conn_->flush();
  }

  // All three queries give the same answer, built anew on each call from the current group.
  std::unique_ptr<InputSource> current_keyboard_input_source() override { return source(); }
  std::unique_ptr<InputSource> current_keyboard_layout_input_source() override {
    return source();
  }
  std::unique_ptr<InputSource> current_ascii_capable_keyboard_layout_input_source() override {
    return source();
  }
  uint32_t keyboard_type() override { return 0; }
  std::optional<double> double_click_interval() override { return std::nullopt; }

 private:
  // REQUIRES: conn_->mutex held.
  void move_to(Point p) {
    // Fractions are cut off toward zero, so 10.9 becomes 10. The move is absolute, on the default
    // screen.
    XTestFakeMotionEvent(conn_->display, DefaultScreen(conn_->display), static_cast<int>(p.x),
                         static_cast<int>(p.y), CurrentTime);
  }
  // X expects a wheel step as a press followed by a release.
  void click(unsigned button) {
    XTestFakeButtonEvent(conn_->display, button, True, CurrentTime);
    XTestFakeButtonEvent(conn_->display, button, False, CurrentTime);
  }

  // The current group of the display's keymap, read now.
  std::unique_ptr<InputSource> source() {
    // Held to the end, so that no other thread can refill keycodes while the loop below reads it.
    std::lock_guard lock(conn_->mutex);
    Display* d = conn_->display;
    XkbStateRec state;
    if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return nullptr;
    // Also refreshes the table that post uses, so asking for an input source picks up a changed
    // keymap for key events too.
    XkbDescPtr xkb = conn_->read_keyboard();
    if (xkb == nullptr) return nullptr;
    std::string symbols;
    // The symbols name is optional; without it the middle part of the id stays empty.
    if (xkb->names->symbols != None) {
      if (char* name = XGetAtomName(d, xkb->names->symbols)) {
        symbols = name;
        XFree(name);
      }
    }
    std::array<char32_t, 128> chars{};
    for (size_t vk = 0; vk < chars.size(); ++vk) {
      const KeyCode kc = conn_->keycodes[vk];
      // The entry stays 0, which the layout takes as a key that types nothing.
      if (kc == 0) continue;
      // A key with fewer groups than the current one wraps, as XKB does by default.
      const int groups = XkbKeyNumGroups(xkb, kc);
      // Skips keys without symbols and keeps the modulo below from dividing by zero.
      if (groups == 0) continue;
      // Level 0 is the unshifted one. With current group 2, a key that has two groups uses 2 % 2 =
      // 0, its first group.
      const KeySym sym = XkbKeycodeToKeysym(d, kc, state.group % groups, 0);
      // A keysym with no character, such as an arrow key, converts to 0 and so types nothing.
      if (sym != NoSymbol) chars[vk] = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
    }
    // Safe to free before building the result, as symbols and chars are copies.
    XkbFreeKeyboard(xkb, 0, True);
    // Symbols "pc+us" in group 0 give "xkb:pc+us:0"; including the group lets the id change when
    // the user switches layouts.
    return std::make_unique<X11InputSource>(fmt::format("xkb:{}:{}", symbols, state.group),
                                            chars);
  }

  std::shared_ptr<Connection> conn_;
};

}  // namespace

// Searches the fixed table only and needs no display. Code 0x34, for one, has no entry and gives
// none.
std::optional<std::string_view> x11_key_name(uint16_t virtual_code) {
  for (const auto& [vk, name] : kKeyNames) {
    if (vk == virtual_code) return std::string_view(name);
  }
  return std::nullopt;
}

std::unique_ptr<InputPlatform> open_x11_platform(const std::string& display_name) {
  // The Connection owns the display from the moment it opens, so each early return below closes
  // it.
  auto conn = std::make_shared<Connection>();
  conn->display = XOpenDisplay(display_name.c_str());
  if (conn->display == nullptr) return nullptr;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(conn->display, &event_base, &error_base, &major, &minor)) {
    return nullptr;
  }
  int opcode = 0;
  // XkbQueryExtension reads these as the version the program was built with and then overwrites
  // them, so the XTest numbers left in them must be replaced first.
  major = XkbMajorVersion;
  minor = XkbMinorVersion;
  if (!XkbQueryExtension(conn->display, &opcode, &event_base, &error_base, &major, &minor)) {
    return nullptr;
  }
  {
    // No other thread can see the connection yet, but read_keyboard requires the lock. This first
    // read fills keycodes, without which post would drop every key; the description itself is not
    // kept.
    std::lock_guard lock(conn->mutex);
    XkbDescPtr xkb = conn->read_keyboard();
    if (xkb == nullptr) return nullptr;
    XkbFreeKeyboard(xkb, 0, True);
  }
  return std::make_unique<X11Platform>(std::move(conn));
}

}  // namespace inputsim::platform
