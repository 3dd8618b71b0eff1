// The X11 platform on a real X server: an Xvfb started by the test on a free display.
#include "libs/inputsim/src/platform/x11_platform.h"

// gtest before Xlib, whose macros (None, Bool) clash with gtest's names.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "libs/inputsim/src/key_codes.h"
#include "libs/inputsim/src/macos/macos_impl.h"
#include "libs/inputsim/src/macos/sim_event.h"

namespace inputsim::platform {
namespace {

using namespace std::chrono_literals;
namespace impl = macos::macos_impl;

// Tries two fixed locations, not PATH, and leaves path untouched when neither holds an executable.
bool find_xvfb(std::string& path) {
  for (const char* p : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"}) {
    if (access(p, X_OK) == 0) {
      path = p;
      return true;
    }
  }
  return false;
}

// An Xvfb on a display number it picks itself among the free ones and reports on a pipe,
// so that tests running at the same time never share a server.
class Xvfb {
 public:
  bool start(const std::string& binary) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // a crashed test leaves no server behind
      close(fds[0]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      // The write end keeps its number across exec, because pipe() does not mark it close-on-exec,
      // and the server is told that number as text.
      const std::string fd = std::to_string(fds[1]);
      execl(binary.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset",
            "-screen", "0", "640x480x24", static_cast<char*>(nullptr));
      // Not exit(), which would run the exit handlers and flush the buffers copied from the test
      // process. Ending here closes the pipe, so the parent reads EOF.
      _exit(127);
    }
    // Has to come before the read loop: while the parent held a write end itself, a server that
    // died would not produce EOF and the loop would hang.
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return false;
    }
    // The number arrives once the server accepts clients; EOF when it could not start.
    std::string number;
    // Reading ends at the newline, as a running server may keep its end open and EOF might not
    // come. The bytes 9, 9 and newline give the display :99.
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
      stop();
      return false;
    }
    display_ = ":" + number;
    return true;
  }
  void stop() {
    // The test keeps -1 away from kill(), where it would mean every process we may signal; pid_ is
    // -1 before a start and after a failed fork. Setting it back to -1 makes a second call do
    // nothing, which matters because a reaped pid can be given to another process.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  ~Xvfb() { stop(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A window of our own that takes the keyboard focus and the pointer, and the events it sees.
class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string binary;
    if (!find_xvfb(binary)) GTEST_SKIP() << "Xvfb is not installed (scripts/setup-deps installs it)";
    if (!xvfb_.start(binary)) GTEST_SKIP() << "Xvfb could not start on any free display";
    client_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(client_, nullptr);
    // Covers the whole 640x480 screen from its origin without a border, so window coordinates
    // equal screen coordinates and the pointer is over the window wherever it goes.
    window_ = XCreateSimpleWindow(client_, DefaultRootWindow(client_), 0, 0, 640, 480, 0, 0, 0);
    XSelectInput(client_, window_,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                     StructureNotifyMask);
    XMapWindow(client_, window_);
    // Focus can be given only to a viewable window, otherwise the server answers with BadMatch, so
    // this waits for the MapNotify that StructureNotifyMask asks for.
    for (XEvent e;;) {
      XNextEvent(client_, &e);
      if (e.type == MapNotify) break;
    }
    XSetInputFocus(client_, window_, RevertToParent, CurrentTime);
    // Makes sure the server has handled the focus request before the platform, opened separately
    // by display name, can post a key.
    XSync(client_, False);
    platform_ = open_x11_platform(xvfb_.display());
    ASSERT_NE(platform_, nullptr);
  }
  // Runs after a skipped or failed SetUp too, when client_ and platform_ may still be null.
  void TearDown() override {
    platform_.reset();
    if (client_ != nullptr) XCloseDisplay(client_);
  }

  // The next key or button event of the window, or none within two seconds.
  std::optional<XEvent> next_event() {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
      // XNextEvent blocks when nothing is queued, which would defeat the deadline, so XPending is
      // asked first. Events of other types are dropped.
      while (XPending(client_) > 0) {
        XEvent e;
        XNextEvent(client_, &e);
        if (e.type == KeyPress || e.type == KeyRelease || e.type == ButtonPress ||
            e.type == ButtonRelease) {
          return e;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // The server's keymap holds one bit for each of 256 keycodes: keycode 38 is bit 6 of byte 4. The
  // answer is the state of the key itself, apart from the events delivered to the window.
  bool key_is_down(KeyCode kc) {
    char keys[32];
    XQueryKeymap(client_, keys);
    return (keys[kc / 8] >> (kc % 8)) & 1;
  }

  void post(const macos::SimEvent& event) {
    auto built = macos::build_sim_event(
        event, platform_->create_event_source(SourceState::CombinedSession), *platform_);
    // A failure here leaves just this helper; the calling test runs on and fails when next_event()
    // finds nothing.
    ASSERT_TRUE(built.has_value());
    platform_->post(TapLocation::Hid, **built);
  }

  // Declared first and so destroyed last, which keeps the server running until the connections to
  // it are closed.
  Xvfb xvfb_;
  Display* client_ = nullptr;
  Window window_ = 0;
  std::unique_ptr<InputPlatform> platform_;
};

using macos::SimEvent;
using macos::SimKey;

TEST_F(X11Test, KeyPressAndReleaseReachTheWindow) {
  struct Case {
    const char* name;
    uint16_t virtual_code;
    KeySym sym;
  };
  // The keypad key is looked up by XK_KP_Home, the keysym it gives without Num Lock.
  const Case kCases[] = {
      {"a", 0x00, XK_a},          {"q", 0x0C, XK_q},       {"5", 0x17, XK_5},
      {"return", 0x24, XK_Return}, {"left shift", 0x38, XK_Shift_L},
      {"F1", 0x7A, XK_F1},        {"left arrow", 0x7B, XK_Left}, {"keypad 7", 0x59, XK_KP_Home},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Asked of the server's own keymap, so no keycode is fixed in the test; 0 means that no key
    // gives the keysym.
    const KeyCode kc = XKeysymToKeycode(client_, c.sym);
    ASSERT_NE(kc, 0);
    post({SimEvent::KeyDown{SimKey{SimKey::RawKey{4, c.virtual_code}}}});
    auto press = next_event();
    ASSERT_TRUE(press.has_value());
    EXPECT_EQ(press->type, KeyPress);
    EXPECT_EQ(press->xkey.keycode, kc);
    EXPECT_TRUE(key_is_down(kc));

    post({SimEvent::KeyUp{SimKey{SimKey::RawKey{4, c.virtual_code}}}});
    auto release = next_event();
    ASSERT_TRUE(release.has_value());
    EXPECT_EQ(release->type, KeyRelease);
    EXPECT_EQ(release->xkey.keycode, kc);
    EXPECT_FALSE(key_is_down(kc));
  }
}

TEST_F(X11Test, ClickAtTheMovedPointer) {
  // The window did not select motion events, so the first event next_event() can return is the
  // button press.
  post({SimEvent::MoveTo{123, 77}});
  struct Case {
    const char* name;
    InputMouseButton button;
    unsigned x_button;
  };
  // X counts the middle button as 2, hence Button3 for the right one.
  const Case kCases[] = {{"left", InputMouseButton::Left, Button1},
                         {"right", InputMouseButton::Right, Button3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    post({SimEvent::ButtonDown{c.button}});
    auto press = next_event();
    ASSERT_TRUE(press.has_value());
    EXPECT_EQ(press->type, ButtonPress);
    EXPECT_EQ(press->xbutton.button, c.x_button);
    EXPECT_EQ(press->xbutton.x, 123);
    EXPECT_EQ(press->xbutton.y, 77);
    post({SimEvent::ButtonUp{c.button}});
    auto release = next_event();
    ASSERT_TRUE(release.has_value());
    EXPECT_EQ(release->type, ButtonRelease);
    EXPECT_EQ(release->xbutton.button, c.x_button);
  }
  // The pointer query of the layer sees where the pointer is.
  auto probe = platform_->create_event_source(SourceState::HidSystem)->create_event();
  // An event created from the HidSystem source carries the current pointer position, still 123, 77
  // after the clicks.
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->location, (Point{123, 77}));
}

TEST_F(X11Test, ScrollIsAWheelClick) {
  struct Case {
    const char* name;
    int64_t dx, dy;
    unsigned x_button;
  };
  // X reports wheel steps as buttons, and Xlib has names only up to Button5, hence the bare 6 and
  // 7. A positive dy is up and a positive dx is left. The size of a delta does not multiply the
  // clicks: if 3 gave three, the second row would read another Button4 press and fail.
  const Case kCases[] = {{"up", 0, 3, Button4}, {"down", 0, -3, Button5}, {"left", 2, 0, 6},
                         {"right", -2, 0, 7}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    post({SimEvent::Scroll{c.dx, c.dy}});
    auto press = next_event();
    ASSERT_TRUE(press.has_value());
    EXPECT_EQ(press->type, ButtonPress);
    EXPECT_EQ(press->xbutton.button, c.x_button);
    // One Scroll yields press and release together, without a second post.
    auto release = next_event();
    ASSERT_TRUE(release.has_value());
    EXPECT_EQ(release->type, ButtonRelease);
  }
}

TEST_F(X11Test, LayoutTranslationReadsTheDisplayKeymap) {
  auto injector = impl::injector_new(*platform_);
  struct Case {
    const char* name;
    char32_t c;
    uint16_t code;
  };
  // On a US top row the star needs Shift, so the expected answer is the keypad key 0x43, which
  // types it directly.
  const Case kUs[] = {{"a", U'a', 0x00}, {"z", U'z', 0x06}, {"y", U'y', 0x10},
                      {"semicolon", U';', 0x29}, {"digit skips", U'7', 0x1A},
                      {"keypad star", U'*', 0x43}};
  for (const auto& c : kUs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(impl::char_to_virtual_code(injector, c.c), c.code);
  }
  // Six lookups leave one entry, as the cache is filled per layout and not per character.
  EXPECT_EQ(injector.layout_cache.size(), 1u);

  // A German keymap swaps Y and Z and types o-umlaut where US types the semicolon.
  const std::string command = "setxkbmap -display " + xvfb_.display() + " de 2>/dev/null";
  if (access("/usr/bin/setxkbmap", X_OK) != 0 || std::system(command.c_str()) != 0) {
    GTEST_SKIP() << "setxkbmap could not switch the layout";
  }
  // The same injector is used on purpose: 0x10 typed y before and types z now, so a lookup that
  // kept using the first cached layout would fail here.
  const Case kDe[] = {{"z", U'z', 0x10}, {"y", U'y', 0x06}, {"o umlaut", U'\u00f6', 0x29},
                      {"a", U'a', 0x00}};
  for (const auto& c : kDe) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(impl::char_to_virtual_code(injector, c.c), c.code);
  }
  EXPECT_EQ(injector.layout_cache.size(), 2u);

  // Two groups: the current one is read, and keys of one group (the keypad) wrap into it.
  const std::string two = "setxkbmap -display " + xvfb_.display() + " us,de 2>/dev/null";
  ASSERT_EQ(std::system(two.c_str()), 0);
  EXPECT_EQ(impl::char_to_virtual_code(injector, U'z'), 0x06);
  // Groups count from 0, so 1 is the German one. The lock is set on the test's connection, and the
  // XSync makes it take effect before the platform asks.
  ASSERT_TRUE(XkbLockGroup(client_, XkbUseCoreKbd, 1));
  XSync(client_, False);
  EXPECT_EQ(impl::char_to_virtual_code(injector, U'z'), 0x10);
  EXPECT_EQ(impl::char_to_virtual_code(injector, U'*'), 0x43);
  // Two more than before: the us,de keymap is cached once for each group used, apart from the
  // earlier plain us and de entries.
  EXPECT_EQ(injector.layout_cache.size(), 4u);
}

TEST_F(X11Test, InjectorPostsAKeyUpThatTheWindowSees) {
  auto injector = impl::injector_new(*platform_);
  ASSERT_NE(injector.event_source, nullptr);
  const uint16_t code = map_key_to_virtual_code(injector, InputKey::named(InputKeyKind::Space));
  // The key goes down first so that there is something to release, and its press is taken off the
  // queue so that the next event read is the release.
  post({SimEvent::KeyDown{SimKey{SimKey::KeyCode{code}}}});
  ASSERT_TRUE(next_event().has_value());
  // Takes the injector's route instead of post(): its own source makes the event, with false for
  // key up, and its flags go along when posting.
  impl::post_tagged_key_event(*platform_, injector.flags, injector.skip_flags,
                              injector.event_source->create_keyboard_event(code, false), code);
  auto release = next_event();
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(release->type, KeyRelease);
  EXPECT_EQ(release->xkey.keycode, XKeysymToKeycode(client_, XK_space));
}

// Needs no fixture and no server, so it runs even where the other X11 tests are skipped.
TEST(X11Platform, UnreachableDisplayGivesNone) {
  EXPECT_EQ(open_x11_platform(":999999"), nullptr);
}

}  // namespace
}  // namespace inputsim::platform
