// The audio restart request and the voice-call input device. The service records them for
// the audio side of the product; it never lowers the flag. Any thread; the device has its
// own lock, held only for a copy, a comparison or a store.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace libquorvane::server::audio_service {

extern std::atomic<bool> AUDIO_RESTART_FLAG;

// Logs the restart and raises AUDIO_RESTART_FLAG.
void restart_audio_service();

// Stores the device when it differs from the stored one, then requests an audio restart.
void set_voice_call_input_device(std::string_view device);
// The stored device; none until one was stored.
std::optional<std::string> get_voice_call_input_device();

}  // namespace libquorvane::server::audio_service
