/*
 * Provides the process-wide platform as a thin forwarder around an implementation picked later.
 * Every call goes through get(), which makes the choice once and hands back the same object from
 * then on, so even a query such as keyboard_type() can trigger it.
 */
#include "libs/inputsim/src/platform/input_platform.h"

#include <cstdlib>
#include <mutex>

#include "libs/inputsim/src/platform/recording_platform.h"
#include "libs/inputsim/src/platform/x11_platform.h"

namespace inputsim::platform {

namespace {

// Decides on first real use, so that a process that never posts never opens a display.
class DefaultPlatform final : public InputPlatform {
 public:
  std::shared_ptr<EventSource> create_event_source(SourceState state) override {
    return get().create_event_source(state);
  }
  void post(TapLocation tap, const Event& event) override { get().post(tap, event); }
  std::unique_ptr<InputSource> current_keyboard_input_source() override {
    return get().current_keyboard_input_source();
  }
  std::unique_ptr<InputSource> current_keyboard_layout_input_source() override {
    return get().current_keyboard_layout_input_source();
  }
  std::unique_ptr<InputSource> current_ascii_capable_keyboard_layout_input_source() override {
    return get().current_ascii_capable_keyboard_layout_input_source();
  }
  uint32_t keyboard_type() override { return get().keyboard_type(); }
  std::optional<double> double_click_interval() override {
    return get().double_click_interval();
  }

 private:
  InputPlatform& get() {
    // Threads that race here wait until the choice is complete. If the callable throws, the flag
    // stays unset and the next call tries again.
    std::call_once(once_, [this] {
      const char* display = std::getenv("DISPLAY");
      // An unset or empty DISPLAY skips X11, and a null result from opening it leads to the
      // recording platform. Later changes to DISPLAY have no effect.
      if (display != nullptr && *display != '\0') chosen_ = open_x11_platform(display);
      if (!chosen_) chosen_ = std::make_unique<RecordingPlatform>();
    });
    return *chosen_;
  }

  std::once_flag once_;
  std::unique_ptr<InputPlatform> chosen_;
};

}  // namespace

InputPlatform& default_input_platform() {
  // Never deleted, so destructors that run at exit can still use it.
  static DefaultPlatform* platform = new DefaultPlatform();  // lives as long as the process
  return *platform;
}

}  // namespace inputsim::platform
