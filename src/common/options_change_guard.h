// The watched settings taken before an options or records change and compared after it:
// every difference becomes a restart request (rendezvous, audio) or a new voice-call input
// device. Settings are read through an OptionReader so tests can supply their own values.
// Called on the IPC server's runtime thread; the guard itself is a plain value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/common/option_reader.h"

namespace libquorvane::common {

struct OptionsChangeGuard {
  std::string stop_service;
  std::vector<std::string> rendezvous_servers;
  std::string audio_input;
  std::string voice_call_input;
  std::string allow_websocket;
  std::string api_server;
};

OptionsChangeGuard capture_watched_options(const OptionReader& reader = store_option_reader());
void on_options_changed(OptionsChangeGuard guard,
                        const OptionReader& reader = store_option_reader());

// True when the rendezvous server is reached directly over TCP: no proxy, and
// "allow-websocket" is not "Y".
bool direct_connection_allowed(const OptionReader& reader = store_option_reader());

// True when a custom-client configuration replaced the built-in application name.
bool is_custom_client();

}  // namespace libquorvane::common
