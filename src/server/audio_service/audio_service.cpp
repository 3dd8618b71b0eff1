/*
 * Keeps the voice-call input device in a mutex-guarded slot and turns a change of it into a raised
 * restart flag. The device is stored before the flag goes up, so code that reacts to the flag can
 * already read the new device.
 */
#include "src/server/audio_service/audio_service.h"

#include <mutex>

#include "libs/zel_common/src/logger.h"

namespace libquorvane::server::audio_service {

namespace {
constexpr std::string_view kTarget = "libquorvane::server::audio_service";

struct VoiceCallInputDevice {
  std::mutex mutex;
  std::optional<std::string> device;
};

VoiceCallInputDevice& VOICE_CALL_INPUT_DEVICE() {
  static VoiceCallInputDevice value;
  return value;
}
}  // namespace

std::atomic<bool> AUDIO_RESTART_FLAG{false};

void restart_audio_service() {
  LOG_INFO(kTarget, "restart the audio service, freezing now...");
  AUDIO_RESTART_FLAG.exchange(true);
}

void set_voice_call_input_device(std::string_view device) {
  {
    auto& slot = VOICE_CALL_INPUT_DEVICE();
    std::lock_guard lock(slot.mutex);
    // While nothing is stored, even an empty name counts as a change; repeating the stored name
    // requests no restart.
    if (slot.device && *slot.device == device) return;
    slot.device = std::string(device);
  }
  restart_audio_service();
}

std::optional<std::string> get_voice_call_input_device() {
  auto& slot = VOICE_CALL_INPUT_DEVICE();
  std::lock_guard lock(slot.mutex);
  return slot.device;
}

}  // namespace libquorvane::server::audio_service
