#include "src/ipc/handler.h"

#include <fmt/format.h>

#include "libs/zel_common/src/config.h"
#include "libs/zel_common/src/config_paths.h"
#include "libs/zel_common/src/utf8.h"
#include "libs/zel_common/src/logger.h"
#include "libs/zel_common/src/options.h"
#include "libs/zel_common/src/passwords.h"
#include "libs/zel_common/src/proxy_settings.h"
#include "libs/zel_common/src/rendezvous_servers.h"
#include "libs/zel_common/src/trusted_devices.h"
#include "src/common/handler_services.h"
#include "src/common/options_change_guard.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/rendezvous_mediator/rendezvous_mediator.h"
#include "src/server/audio_service/audio_service.h"
#include "src/zels_http/sync/sync.h"

namespace libquorvane::ipc {

namespace {

namespace cfg = zel_common::config;
namespace common = libquorvane::common;

constexpr std::string_view kTarget = "libquorvane::ipc";

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

HandlerOutcome reply(Data data) {
  return HandlerOutcome{std::move(data), nullptr};
}
HandlerOutcome no_reply() {
  return HandlerOutcome{};
}

std::optional<std::string> config_query(const std::string& name) {
  if (name == "id") return cfg::get_id();
  if (name == "salt") return cfg::get_salt();
  if (name == "hide_cm") {
    if (zels_http::sync::get_sync_flag() || common::is_custom_client()) {
      return cfg::hide_cm() ? "true" : "false";
    }
    return std::nullopt;
  }
  if (name == "unlock-pin") return cfg::get_unlock_pin();
  if (name == "fingerprint") {
    if (!cfg::get_key_confirmed()) return std::nullopt;
    return common::pk_fingerprint(cfg::get_key_pair().public_key);
  }
  if (name == "trusted-devices") return cfg::get_trusted_devices_json();
  if (name == "voice-call-input") return server::audio_service::get_voice_call_input_device();
  if (name == "rendezvous_server") {
    return cfg::get_rendezvous_server() + "," + join(cfg::get_rendezvous_servers(), ",");
  }
  if (name == "temporary-password") return cfg::temporary_password();
  if (name == "permanent-password") return cfg::get_permanent_password();
  if (name == "rendezvous_servers") return join(cfg::get_rendezvous_servers(), ",");
  return std::nullopt;
}

void config_set(const std::string& name, const std::string& value) {
  if (name == "id") {
    cfg::set_key_confirmed(false);
    cfg::set_id(value);
  } else if (name == "salt") {
    cfg::set_salt(value);
  } else if (name == "unlock-pin") {
    cfg::set_unlock_pin(value);
  } else if (name == "voice-call-input") {
    server::audio_service::set_voice_call_input_device(value);
  } else if (name == "temporary-password") {
    cfg::update_temporary_password();  // the peer cannot choose it
  } else if (name == "permanent-password") {
    cfg::set_permanent_password(value);
  } else {
    return;
  }
  LOG_INFO(kTarget, "{} updated", name);
}

std::string system_info() {
  return fmt::format(
      "log_path: {}, config: {}, username: {}", path_to_str(cfg::log_path()).value_or(""),
      path_to_str(cfg::config_file_path("")).value_or(""), common::get_active_username());
}

HandlerOutcome options_set(cfg::OptionMap options) {
  auto guard = common::capture_watched_options();
  [[maybe_unused]] const bool was_direct = common::direct_connection_allowed();
  if (auto key = privacy_mode::find_privacy_mode_impl_key(options)) {
    privacy_mode::switch_privacy_mode_impl(*key);
  }
  cfg::set_options(std::move(options));
  return HandlerOutcome{Data::Options{std::nullopt}, [guard = std::move(guard)]() mutable {
                          common::on_options_changed(std::move(guard));
                        }};
}

HandlerOutcome socks_set(cfg::Socks5Server socks) {
  [[maybe_unused]] const bool was_direct = common::direct_connection_allowed();
  if (socks.proxy.empty()) {
    cfg::set_socks(std::nullopt);
  } else {
    cfg::set_socks(std::move(socks));
  }
  rendezvous_mediator::restart_rendezvous_mediator();
  LOG_INFO(kTarget, "socks updated");
  return no_reply();
}

HandlerOutcome records_set(cfg::Config config, cfg::Config2 config2) {
  auto guard = common::capture_watched_options();
  cfg::set_config(std::move(config));
  cfg::set_config2(std::move(config2));
  return HandlerOutcome{Data::SyncConfig{std::nullopt}, [guard = std::move(guard)]() mutable {
                          common::on_options_changed(std::move(guard));
                        }};
}

struct Dispatch {
  HandlerOutcome operator()(Data::SystemInfo&) const {
    return reply(Data::SystemInfo{system_info()});
  }
  HandlerOutcome operator()(Data::ClickTime&) const {
    return reply(Data::ClickTime{LAST_CLICK_TIME});
  }
  HandlerOutcome operator()(Data::MouseMoveTime&) const {
    return reply(Data::MouseMoveTime{LAST_MOUSE_MOVE_TIME});
  }
  HandlerOutcome operator()(Data::OnlineStatus&) const {
    return reply(Data::OnlineStatus{std::pair{cfg::get_online_state(), cfg::get_key_confirmed()}});
  }
  HandlerOutcome operator()(Data::Config& m) const {
    if (!m.value) return reply(Data::Config{m.name, config_query(m.name)});
    config_set(m.name, *m.value);
    return no_reply();
  }
  HandlerOutcome operator()(Data::Options& m) const {
    if (!m.value) return reply(Data::Options{cfg::get_options()});
    return options_set(std::move(*m.value));
  }
  HandlerOutcome operator()(Data::NatType&) const {
    return reply(Data::NatType{cfg::get_nat_type()});
  }
  HandlerOutcome operator()(Data::ConfirmedKey& m) const {
    if (m.value) return no_reply();
    if (!cfg::get_key_confirmed()) return reply(Data::ConfirmedKey{std::nullopt});
    auto pair = cfg::get_key_pair();
    return reply(
        Data::ConfirmedKey{std::pair{std::move(pair.secret_key), std::move(pair.public_key)}});
  }
  HandlerOutcome operator()(Data::Socks& m) const {
    if (!m.value) return reply(Data::Socks{cfg::get_socks()});
    return socks_set(std::move(*m.value));
  }
  HandlerOutcome operator()(Data::SyncConfig& m) const {
    if (!m.value) return reply(Data::SyncConfig{std::pair{cfg::get_config(), cfg::get_config2()}});
    return records_set(std::move(m.value->first), std::move(m.value->second));
  }
  HandlerOutcome operator()(Data::SwitchSidesRequest& m) const {
    const auto uuid = common::new_uuid_v4();
    common::record_switch_sides_uuid(m.value, uuid);
    return reply(Data::SwitchSidesRequest{common::uuid_to_string(uuid)});
  }
  HandlerOutcome operator()(Data::VideoConnCount& m) const {
    if (m.value) return no_reply();
    return reply(Data::VideoConnCount{common::video_connection_count()});
  }
  HandlerOutcome operator()(Data::WaylandScreencastRestoreToken& m) const {
    auto& [key, verb] = m.value;
    if (verb == "get") {
      std::string value = common::get_local_option_with_defaults(key);
      return reply(Data::WaylandScreencastRestoreToken{std::pair{key, std::move(value)}});
    }
    if (verb == "clear") {
      common::set_local_option_owned(key, "");
      return reply(Data::WaylandScreencastRestoreToken{std::pair{key, std::string()}});
    }
    return no_reply();
  }
  HandlerOutcome operator()(Data::RemoveTrustedDevices& m) const {
    cfg::remove_trusted_devices(m.value);
    return no_reply();
  }
  HandlerOutcome operator()(Data::ClearTrustedDevices&) const {
    cfg::set_trusted_devices({});
    return no_reply();
  }
  HandlerOutcome operator()(Data::SocksWs& m) const {
    if (m.value) return no_reply();
    return reply(Data::SocksWs{std::pair{cfg::get_socks(), cfg::get_option("allow-websocket")}});
  }
  // Every other variant is dropped without effect or reply.
  template <typename T>
  HandlerOutcome operator()(T&) const {
    return no_reply();
  }
};

}  // namespace

std::optional<std::string> path_to_str(const std::filesystem::path& path) {
  if (!zel_common::is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

HandlerOutcome handle_message(Data message) {
  return std::visit(Dispatch{}, message.value);
}

boost::asio::awaitable<bool> handle_ipc_data(Data message, IpcConnection& connection) {
  HandlerOutcome outcome = handle_message(std::move(message));
  bool sent_ok = true;
  if (outcome.reply) {
    const int send_line = __LINE__ + 1;
    auto sent = co_await connection_send(connection, *outcome.reply);
    if (!sent) {
      sent_ok = false;
      LOG_TOLERATED_AT(kTarget, sent.error().debug_string(), send_line, 17);
    }
  }
  // Runs also when the reply could not be sent.
  if (outcome.after_reply) outcome.after_reply();
  co_return sent_ok;
}

}  // namespace libquorvane::ipc
