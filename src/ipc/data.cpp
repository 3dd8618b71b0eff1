/*
 * Turns a variant's wire index into its name through one constant table, whose order must be that
 * of the alternatives in Data::Variant because the std::variant index is used to look up the entry
 * directly.
 */
#include "src/ipc/data.h"

#include <array>

namespace libquorvane::ipc {
namespace {

// One name too many fails to compile, one too few leaves an empty view at the end, and two swapped
// names compile without a word.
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

std::span<const std::string_view> data_variant_names() {
  // The view is over static storage, so it stays valid for the whole run.
  return kDataNames;
}

std::string_view data_variant_name(size_t index) {
  // An index past the end, such as 49, gives an empty view instead of reading outside the table.
  return index < kDataNames.size() ? kDataNames[index] : std::string_view();
}

std::string_view Data::variant_name() const {
  return data_variant_name(index());
}

}  // namespace libquorvane::ipc
