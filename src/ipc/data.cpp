#include "src/ipc/data.h"

#include <array>

#include "libs/zel_common/src/config_paths.h"
#include "src/ipc/json_writer.h"

namespace libquorvane::ipc {
namespace {

constexpr std::array<std::string_view, kDataVariantCount> kDataNames = {
    "Login",
    "ChatMessage",
    "SwitchPermission",
    "SystemInfo",
    "ClickTime",
    "MouseMoveTime",
    "Authorize",
    "Close",
    "UserSid",
    "OnlineStatus",
    "Config",
    "Options",
    "NatType",
    "ConfirmedKey",
    "RawMessage",
    "Socks",
    "FS",
    "Test",
    "SyncConfig",
    "ClipboardFileEnabled",
    "PrivacyModeState",
    "TestRendezvousServer",
    "Keyboard",
    "KeyboardResponse",
    "Mouse",
    "Control",
    "Theme",
    "Language",
    "Empty",
    "Disconnected",
    "DataPortableService",
    "SwitchSidesRequest",
    "SwitchSidesBack",
    "UrlLink",
    "VoiceCallIncoming",
    "StartVoiceCall",
    "VoiceCallResponse",
    "CloseVoiceCall",
    "FileTransferLog",
    "CmErr",
    "CheckHwcodec",
    "VideoConnCount",
    "WaylandScreencastRestoreToken",
    "HwCodecConfig",
    "RemoveTrustedDevices",
    "ClearTrustedDevices",
    "InstallOption",
    "ControllingSessionCount",
    "SocksWs"};

}  // namespace

std::string_view data_variant_name(size_t index) {
  return index < kDataNames.size() ? kDataNames[index] : std::string_view();
}

std::string_view Data::variant_name() const {
  return data_variant_name(index());
}

// Placeholder until the content writers land: writes the tag only.
std::string serialize_data_json(const Data& data) {
  std::string out;
  out.reserve(128);
  out += "{\"t\":";
  write_json_string(out, data.variant_name());
  out += "}";
  return out;
}

tl::expected<Data, DataJsonError> data_from_json(std::string_view bytes) {
  if (!zel_common::config::is_valid_utf8(bytes)) {
    return json_error(JsonErrorKind::InvalidUtf8, "payload is not UTF-8");
  }
  return json_error(JsonErrorKind::Syntax, "not implemented yet");
}

}  // namespace libquorvane::ipc
