#include "src/common/options_change_guard.h"

#include <gtest/gtest.h>

#include <functional>

#include "libs/zel_common/src/config/config_paths.h"
#include "src/rendezvous_mediator/rendezvous_mediator.h"
#include "src/server/audio_service/audio_service.h"
#include "tests/src/common/fake_option_reader.h"
#include "tests/test_support.h"

namespace libquorvane::common {
namespace {

using quorvane::testing::FakeOptionReader;
using quorvane::testing::LogCapture;
namespace audio = server::audio_service;
namespace rendezvous = rendezvous_mediator;

// The flags are process-wide and never lowered by the service; each case starts them low.
void lower_flags() {
  for (auto& f : rendezvous::RENDEZVOUS_RESTART_FLAGS) f = false;
  audio::AUDIO_RESTART_FLAG = false;
}

// Counts whole-message matches, since the tests must tell one restart from two; a contains check
// could not.
size_t count_lines(const LogCapture& log, std::string_view text) {
  size_t n = 0;
  for (const auto& l : log.lines()) n += l.message == text;
  return n;
}

// Two servers are needed so that both a shorter list and a reordered one can be tried.
FakeOptionReader base_settings() {
  FakeOptionReader r;
  r.options = {{"stop-service", ""},
               {"audio-input", "mic"},
               {"voice-call-input", ""},
               {"allow-websocket", ""},
               {"api-server", "http://a"}};
  r.servers = {"a.example:21116", "b.example:21116"};
  return r;
}

TEST(OptionsChangeGuard, EachChangeBecomesItsRestartRequest) {
  struct Case {
    const char* name;
    std::function<void(FakeOptionReader&)> change;
    // Expected number of log lines; above zero, it also means the matching flags are raised.
    size_t server_restarts;
    size_t audio_restarts;
  };
  // Two watched changes at once, stop-service and the server list, still make a single restart.
  // The order of servers counts as part of the value.
  const Case kCases[] = {
      {"nothing changed", [](FakeOptionReader&) {}, 0, 0},
      {"api-server only", [](FakeOptionReader& r) { r.options["api-server"] = "http://b"; }, 1, 0},
      {"stop-service and the server list",
       [](FakeOptionReader& r) {
         r.options["stop-service"] = "Y";
         r.servers.pop_back();
       },
       1, 0},
      {"servers in another order",
       [](FakeOptionReader& r) { std::swap(r.servers[0], r.servers[1]); }, 1, 0},
      {"allow-websocket", [](FakeOptionReader& r) { r.options["allow-websocket"] = "Y"; }, 1, 0},
      {"audio-input", [](FakeOptionReader& r) { r.options["audio-input"] = "line"; }, 0, 1},
      {"unwatched option", [](FakeOptionReader& r) { r.options["theme"] = "dark"; }, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    lower_flags();
    FakeOptionReader reader = base_settings();
    // Must come before the change, or the guard would hold the new values and see no difference.
    auto guard = capture_watched_options(reader);
    c.change(reader);
    LogCapture log;
    on_options_changed(std::move(guard), reader);
    EXPECT_EQ(count_lines(log, "server restart"), c.server_restarts);
    EXPECT_EQ(count_lines(log, "restart the audio service, freezing now..."), c.audio_restarts);
    // The flags rise together or not at all.
    for (const auto& f : rendezvous::RENDEZVOUS_RESTART_FLAGS) {
      EXPECT_EQ(f.load(), c.server_restarts > 0);
    }
    EXPECT_EQ(audio::AUDIO_RESTART_FLAG.load(), c.audio_restarts > 0);
  }
}

TEST(OptionsChangeGuard, VoiceCallInputChangeStoresTheDeviceOnce) {
  // The device is process-wide too: an earlier run may have left it at "headset".
  audio::set_voice_call_input_device("");
  lower_flags();
  FakeOptionReader reader = base_settings();
  auto guard = capture_watched_options(reader);
  reader.options["voice-call-input"] = "headset";
  {
    LogCapture log;
    on_options_changed(std::move(guard), reader);
    EXPECT_EQ(count_lines(log, "restart the audio service, freezing now..."), 1u);
    EXPECT_EQ(audio::get_voice_call_input_device(), "headset");
    EXPECT_TRUE(audio::AUDIO_RESTART_FLAG.load());
  }
  // The option moves away and back while the device already holds the new value.
  lower_flags();
  reader.options["voice-call-input"] = "other";
  auto second = capture_watched_options(reader);
  reader.options["voice-call-input"] = "headset";
  LogCapture log;
  on_options_changed(std::move(second), reader);
  EXPECT_EQ(count_lines(log, "restart the audio service, freezing now..."), 0u);
  EXPECT_FALSE(audio::AUDIO_RESTART_FLAG.load());
}

TEST(OptionsChangeGuard, DirectConnectionNeedsNoProxyAndNoWebsocket) {
  struct Case {
    const char* name;
    bool proxy;
    const char* allow_websocket;
    bool expected;
  };
  // Either obstacle alone rules out a direct connection, and only an exact "Y" counts as WebSocket
  // being on.
  const Case kCases[] = {
      {"proxy and websocket", true, "Y", false},
      {"proxy only", true, "", false},
      {"websocket only", false, "Y", false},
      {"neither", false, "", true},
      {"lower-case y is not a switch value", false, "y", true},
      {"N", false, "N", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeOptionReader reader;
    reader.proxy = c.proxy;
    reader.options["allow-websocket"] = c.allow_websocket;
    EXPECT_EQ(direct_connection_allowed(reader), c.expected);
  }
}

TEST(OptionsChangeGuard, CustomClientIsAnyOtherApplicationName) {
  // The name is process-wide, so it is put back at the end. The loop uses EXPECT, which does not
  // leave the test on failure, so the restore is still reached.
  const std::string saved = zel_common::config::APP_NAME.get();
  // The comparison is exact: a different case, a suffix or an empty name all count as custom.
  for (const auto& [name, expected] : std::vector<std::pair<std::string, bool>>{
           {"Quorvane", false}, {"quorvane", true}, {"Quorvane2", true}, {"", true}}) {
    SCOPED_TRACE(name);
    zel_common::config::APP_NAME.set(name);
    EXPECT_EQ(is_custom_client(), expected);
  }
  zel_common::config::APP_NAME.set(saved);
}

}  // namespace
}  // namespace libquorvane::common
