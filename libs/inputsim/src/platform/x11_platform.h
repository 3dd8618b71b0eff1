// The platform on an X display: events posted through the XTest extension, macOS virtual
// key codes placed on the key of the same position (a table of key names of our own, looked
// up in the server's keyboard description), and layout translation read from the display's
// XKB keyboard map at the current group. No X header leaks from here.
// Thread-safe: one lock guards the display connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/inputsim/src/platform/input_platform.h"

namespace inputsim::platform {

// None when the display cannot be opened or lacks the XTest or XKB extension.
std::unique_ptr<InputPlatform> open_x11_platform(const std::string& display_name);

// The XKB name of the key at the position of a virtual key code; none for codes that the
// X11 platform does not place.
std::optional<std::string_view> x11_key_name(uint16_t virtual_code);

}  // namespace inputsim::platform
