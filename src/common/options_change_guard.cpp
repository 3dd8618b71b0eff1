#include "src/common/options_change_guard.h"

#include "libs/zel_common/src/config/config_paths.h"
#include "src/rendezvous_mediator/rendezvous_mediator.h"
#include "src/server/audio_service/audio_service.h"

namespace libquorvane::common {

OptionsChangeGuard capture_watched_options(const OptionReader& reader) {
  OptionsChangeGuard guard;
  guard.stop_service = reader.option("stop-service");
  // Compared as a vector later, so the same servers in another order count as a change.
  guard.rendezvous_servers = reader.rendezvous_servers();
  guard.audio_input = reader.option("audio-input");
  guard.voice_call_input = reader.option("voice-call-input");
  guard.allow_websocket = reader.option("allow-websocket");
  guard.api_server = reader.option("api-server");
  return guard;
}

void on_options_changed(OptionsChangeGuard guard, const OptionReader& reader) {
  // Read lazily and in this order, stopping at the first difference: one restart is enough.
  if (reader.option("stop-service") != guard.stop_service ||
      reader.rendezvous_servers() != guard.rendezvous_servers ||
      reader.option("allow-websocket") != guard.allow_websocket ||
      reader.option("api-server") != guard.api_server) {
    rendezvous_mediator::restart_rendezvous_mediator();
  }
  if (reader.option("audio-input") != guard.audio_input) {
    server::audio_service::restart_audio_service();
  }
  // Read once, so that the value compared is also the value handed to the audio service.
  const std::string voice = reader.option("voice-call-input");
  if (voice != guard.voice_call_input) {
    server::audio_service::set_voice_call_input_device(voice);
  }
}

bool direct_connection_allowed(const OptionReader& reader) {
  if (reader.proxy_configured()) return false;
  // An exact match: unset, "N" or a lower-case "y" all leave the direct connection allowed.
  return reader.option("allow-websocket") != "Y";
}

bool is_custom_client() {
  return zel_common::config::APP_NAME.get() != zel_common::config::kDefaultAppName;
}

}  // namespace libquorvane::common
