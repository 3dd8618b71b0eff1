#include "src/ipc/handler.h"

#include <fmt/format.h>

#include "libs/rezir/src/common/hwcodec.h"
#include "libs/zel_common/src/config/config.h"
#include "libs/zel_common/src/config/config_paths.h"
#include "libs/zel_common/src/config/options.h"
#include "libs/zel_common/src/config/passwords.h"
#include "libs/zel_common/src/config/proxy_settings.h"
#include "libs/zel_common/src/config/rendezvous_servers.h"
#include "libs/zel_common/src/config/trusted_devices.h"
#include "libs/zel_common/src/logger.h"
#include "libs/zel_common/src/text/utf8.h"
#include "src/common/handler_services.h"
#include "src/common/network_trigger.h"
#include "src/common/option_reader.h"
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

// Puts the separator between items only: {"a", "b"} with "," gives "a,b", and an empty list gives
// "". Items are not escaped, so one that contains the separator cannot be told apart afterwards.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The null follow-up leaves after_reply empty. Calling an empty std::function throws, so test it
// before running it, as handle_ipc_data does.
HandlerOutcome reply(Data data) {
  return HandlerOutcome{std::move(data), nullptr};
}
HandlerOutcome no_reply() {
  return HandlerOutcome{};
}

// Looks up one named setting. None stands for an unknown name as well as for a value that is
// withheld, and the caller sends it back under the name asked for, so the asker gets an answer in
// either case.
std::optional<std::string> config_query(HandlerContext& ctx, const std::string& name) {
  if (name == "id") return ctx.store.get_id();
  if (name == "salt") return ctx.passwords.get_salt();
  if (name == "hide_cm") {
    // The flag is reported only with the sync flag set or in a custom client. Otherwise the answer
    // is none, which an asker can tell from "false".
    if (zels_http::sync::get_sync_flag() || common::is_custom_client()) {
      return ctx.passwords.hide_cm() ? "true" : "false";
    }
    return std::nullopt;
  }
  if (name == "unlock-pin") return ctx.passwords.get_unlock_pin();
  if (name == "fingerprint") {
    // An unconfirmed key has no fingerprint to show; the ConfirmedKey query applies the same rule.
    if (!ctx.store.get_key_confirmed()) return std::nullopt;
    return common::pk_fingerprint(ctx.store.get_key_pair().public_key);
  }
  if (name == "trusted-devices") return ctx.trusted_devices.get_trusted_devices_json();
  if (name == "voice-call-input") return server::audio_service::get_voice_call_input_device();
  if (name == "rendezvous_server") {
    // The current server comes first, then the full list, so it may appear twice: current "b" with
    // the list {"a", "b"} gives "b,a,b". With an empty list the text ends in a comma, "b,".
    return ctx.rendezvous_servers.get_rendezvous_server() + "," +
           join(ctx.rendezvous_servers.get_rendezvous_servers(), ",");
  }
  if (name == "temporary-password") return ctx.passwords.temporary_password();
  if (name == "permanent-password") return ctx.passwords.get_permanent_password();
  if (name == "rendezvous_servers") {
    return join(ctx.rendezvous_servers.get_rendezvous_servers(), ",");
  }
  return std::nullopt;
}

// Applies one named change. Fewer names are accepted here than config_query answers:
// "fingerprint", "hide_cm", "trusted-devices" and the server names can be read but not set this
// way.
void config_set(HandlerContext& ctx, const std::string& name, const std::string& value) {
  if (name == "id") {
    // Cleared before the id changes, so the new id never stands in the store beside a confirmation
    // that was there for the previous one.
    ctx.store.set_key_confirmed(false);
    ctx.store.set_id(value);
  } else if (name == "salt") {
    ctx.passwords.set_salt(value);
  } else if (name == "unlock-pin") {
    ctx.passwords.set_unlock_pin(value);
  } else if (name == "voice-call-input") {
    server::audio_service::set_voice_call_input_device(value);
  } else if (name == "temporary-password") {
    ctx.passwords.update_temporary_password();  // the peer cannot choose it
  } else if (name == "permanent-password") {
    ctx.passwords.set_permanent_password(value);
  } else {
    // Leaves before the log line below, so an unknown name is not reported as updated.
    return;
  }
  // Logs the name alone. The value may be a password or a PIN and must stay out of the log.
  LOG_INFO(kTarget, "{} updated", name);
}

common::StoreOptionReader option_reader(HandlerContext& ctx) {
  return common::StoreOptionReader(ctx.store, ctx.rendezvous_servers);
}

std::string system_info(HandlerContext& ctx) {
  // A path that is not valid UTF-8 becomes an empty field, so the rest of the line still reaches
  // the asker.
  return fmt::format("log_path: {}, config: {}, username: {}",
                     path_to_str(ctx.log_path).value_or(""),
                     path_to_str(ctx.store.env().file_path("")).value_or(""),
                     common::get_active_username(ctx.platform));
}

// The follow-up of a change of options or records: the network test when the set was an
// Options set (was_direct taken before it), then the watched settings compared.
std::function<void()> after_change(HandlerContext& ctx, common::OptionsChangeGuard guard,
                                   std::optional<bool> was_direct = std::nullopt) {
  return [&ctx, reader = option_reader(ctx), guard = std::move(guard), was_direct]() mutable {
    if (was_direct) common::test_network_if_direct_changed(*was_direct, reader, ctx.jobs);
    common::on_options_changed(std::move(guard), reader);
  };
}

// Applies a whole option map. The guard and the direct-connection state are both read before
// set_options, because afterwards the old values could no longer be compared with the new.
HandlerOutcome options_set(HandlerContext& ctx, cfg::OptionMap options) {
  const auto reader = option_reader(ctx);
  auto guard = common::capture_watched_options(reader);
  // Taken for the network test, which compares it with the state after the change.
  const bool was_direct = common::direct_connection_allowed(reader);
  // Must come before set_options, which takes the map by move and leaves nothing to search.
  if (auto key = privacy_mode::find_privacy_mode_impl_key(options)) {
    privacy_mode::switch_privacy_mode_impl(*key);
  }
  cfg::set_options(std::move(options), ctx.store);
  // The Options reply without a value acknowledges the change; it does not echo the options back.
  return HandlerOutcome{Data::Options{std::nullopt},
                        after_change(ctx, std::move(guard), was_direct)};
}

HandlerOutcome socks_set(HandlerContext& ctx, cfg::Socks5Server socks) {
  // Taken for the network test, which compares it with the state after the change.
  const bool was_direct = common::direct_connection_allowed(option_reader(ctx));
  if (socks.proxy.empty()) {
    cfg::set_socks(std::nullopt, ctx.store);
  } else {
    cfg::set_socks(std::move(socks), ctx.store);
  }
  rendezvous_mediator::restart_rendezvous_mediator();
  LOG_INFO(kTarget, "socks updated");
  common::test_network_if_direct_changed(was_direct, option_reader(ctx), ctx.jobs);
  return no_reply();
}

// The end of the process: held keys released, privacy mode off in a server instance, then
// an exit at once, or in a main instance the relaunch of the application first.
HandlerOutcome close_process(HandlerContext& ctx) {
  LOG_INFO(kTarget, "Receive close message");
  // Comes before the exit or relaunch, either of which may end the process and leave no later
  // chance to release the keys.
  ctx.jobs.release_held_keys();
  if (ctx.role.server) {
    (void)privacy_mode::turn_off_privacy_mode(0, PrivacyModeState::OffByPeer);
  }
  if (!ctx.role.main) {
    ctx.jobs.exit_process(255);
  } else {
    ctx.jobs.relaunch();
  }
  // Reached when the job returns, as one supplied by a test may.
  return no_reply();
}

// Replaces both records. One guard taken before the first set covers the two changes, so the
// follow-up compares the state before both with the state after both. No direct-connection state
// is passed, so the network test is not run.
HandlerOutcome records_set(HandlerContext& ctx, cfg::Config config, cfg::Config2 config2) {
  auto guard = common::capture_watched_options(option_reader(ctx));
  ctx.store.set_config(std::move(config));
  ctx.store.set_config2(std::move(config2));
  return HandlerOutcome{Data::SyncConfig{std::nullopt}, after_change(ctx, std::move(guard))};
}

struct Dispatch {
  HandlerContext& ctx;

  HandlerOutcome operator()(Data::SystemInfo&) const {
    return reply(Data::SystemInfo{system_info(ctx)});
  }
  HandlerOutcome operator()(Data::ClickTime&) const {
    return reply(Data::ClickTime{LAST_CLICK_TIME});
  }
  HandlerOutcome operator()(Data::MouseMoveTime&) const {
    return reply(Data::MouseMoveTime{LAST_MOUSE_MOVE_TIME});
  }
  HandlerOutcome operator()(Data::OnlineStatus&) const {
    return reply(Data::OnlineStatus{
        std::pair{ctx.rendezvous_servers.get_online_state(), ctx.store.get_key_confirmed()}});
  }
  HandlerOutcome operator()(Data::Config& m) const {
    if (!m.value) {
      auto value = config_query(ctx, m.name);
      return reply(Data::Config{std::move(m.name), std::move(value)});
    }
    config_set(ctx, m.name, *m.value);
    return no_reply();
  }
  HandlerOutcome operator()(Data::Options& m) const {
    if (!m.value) return reply(Data::Options{cfg::get_options(ctx.store)});
    return options_set(ctx, std::move(*m.value));
  }
  HandlerOutcome operator()(Data::NatType&) const {
    return reply(Data::NatType{ctx.rendezvous_servers.get_nat_type()});
  }
  HandlerOutcome operator()(Data::ConfirmedKey& m) const {
    if (m.value) return no_reply();
    if (!ctx.store.get_key_confirmed()) return reply(Data::ConfirmedKey{std::nullopt});
    auto pair = ctx.store.get_key_pair();
    return reply(
        Data::ConfirmedKey{std::pair{std::move(pair.secret_key), std::move(pair.public_key)}});
  }
  HandlerOutcome operator()(Data::Socks& m) const {
    if (!m.value) return reply(Data::Socks{cfg::get_socks(ctx.store)});
    return socks_set(ctx, std::move(*m.value));
  }
  HandlerOutcome operator()(Data::SyncConfig& m) const {
    if (!m.value) {
      return reply(Data::SyncConfig{std::pair{ctx.store.get_config(), ctx.store.get_config2()}});
    }
    return records_set(ctx, std::move(m.value->first), std::move(m.value->second));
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
      std::string value = common::get_local_option_with_defaults(key, option_reader(ctx));
      return reply(Data::WaylandScreencastRestoreToken{std::pair{key, std::move(value)}});
    }
    if (verb == "clear") {
      cfg::local_set_option(key, "", ctx.store);
      return reply(Data::WaylandScreencastRestoreToken{std::pair{key, std::string()}});
    }
    return no_reply();
  }
  HandlerOutcome operator()(Data::RemoveTrustedDevices& m) const {
    ctx.trusted_devices.remove_trusted_devices(m.value);
    return no_reply();
  }
  HandlerOutcome operator()(Data::ClearTrustedDevices&) const {
    ctx.trusted_devices.set_trusted_devices({});
    return no_reply();
  }
  HandlerOutcome operator()(Data::SocksWs& m) const {
    if (m.value) return no_reply();
    return reply(Data::SocksWs{
        std::pair{cfg::get_socks(ctx.store), cfg::get_option("allow-websocket", ctx.store)}});
  }
  HandlerOutcome operator()(Data::HwCodecConfig& m) const {
    namespace hw = rezir::common::hwcodec;
    if (m.value) {
      ctx.hwcodec.set_hwcodec_config(std::move(*m.value));
      return no_reply();
    }
    auto config = ctx.hwcodec.get_hwcodec_config();
    if (!config) return reply(Data::HwCodecConfig{std::nullopt});
    return reply(Data::HwCodecConfig{hw::hwcodec_config_to_json(*config)});
  }
  HandlerOutcome operator()(Data::Close&) const { return close_process(ctx); }
  HandlerOutcome operator()(Data::TestRendezvousServer&) const {
    ctx.jobs.start_latency_test();
    return no_reply();
  }
  HandlerOutcome operator()(Data::CheckHwcodec&) const {
    ctx.jobs.start_codec_probe();
    return no_reply();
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

HandlerContext& HandlerContext::global() {
  // Built once, on the first call. The log path and the role are copies taken at that moment, so a
  // later change to either is not seen here; the other members are references to the shared
  // objects.
  static HandlerContext context{cfg::ConfigStore::global(),
                                cfg::Passwords::global(),
                                cfg::TrustedDevices::global(),
                                cfg::RendezvousServers::global(),
                                platform::default_platform(),
                                common::process_jobs(),
                                rezir::common::hwcodec::hwcodec_keeper(),
                                cfg::log_path(),
                                common::process_role()};
  return context;
}

HandlerOutcome handle_message(HandlerContext& context, Data message) {
  // The message lives only until this returns, so an outcome must own what it carries, and
  // follow-up work must not refer to the message.
  return std::visit(Dispatch{context}, message.value);
}

}  // namespace libquorvane::ipc
