// The IPC message `Data` and its sub-enums, as plain values; their JSON wire form is in
// data_json.h. Every IPC frame carries exactly one `Data` value as compact UTF-8 JSON.
// Pure values and pure functions: any thread may call these at the same time.
//
// Each variant is a struct nested in `Data` and named after the variant; the std::variant
// alternative index is the variant's wire index (0 to 48). Contents with one value hold
// it in `value`. Building a query:
//   Data q{Data::Config{"id", std::nullopt}};   // {"t":"Config","c":["id",null]}
//   Data opts{Data::Options{}};                   // {"t":"Options","c":null}
//
// Variant structs, by index: 0 Login, 1 ChatMessage, 2 SwitchPermission, 3 SystemInfo,
// 4 ClickTime, 5 MouseMoveTime, 6 Authorize, 7 Close, 8 UserSid, 9 OnlineStatus, 10 Config,
// 11 Options, 12 NatType, 13 ConfirmedKey, 14 RawMessage, 15 Socks, 16 FS, 17 Test,
// 18 SyncConfig, 19 ClipboardFileEnabled, 20 PrivacyModeState, 21 TestRendezvousServer,
// 22 Keyboard, 23 KeyboardResponse, 24 Mouse, 25 Control, 26 Theme, 27 Language, 28 Empty,
// 29 Disconnected, 30 DataPortableService, 31 SwitchSidesRequest, 32 SwitchSidesBack,
// 33 UrlLink, 34 VoiceCallIncoming, 35 StartVoiceCall, 36 VoiceCallResponse,
// 37 CloseVoiceCall, 38 FileTransferLog, 39 CmErr, 40 CheckHwcodec, 41 VideoConnCount,
// 42 WaylandScreencastRestoreToken, 43 HwCodecConfig, 44 RemoveTrustedDevices,
// 45 ClearTrustedDevices, 46 InstallOption, 47 ControllingSessionCount, 48 SocksWs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "libs/inputsim/src/keys.h"
#include "libs/zel_common/src/config/config_records.h"
#include "libs/zel_common/src/config/settings_maps.h"

namespace libquorvane::ipc {

using Bytes = std::vector<uint8_t>;

// The struct of the same name inside Data hides this enum there, so that struct spells it
// ipc::PrivacyModeState.
enum class PrivacyModeState : uint8_t { OffSucceeded, OffByPeer, OffUnknown };

// The key values live with input synthesis; data_json.h reads and writes them.
using inputsim::InputKey;
using inputsim::InputKeyKind;
using inputsim::InputMouseButton;
using inputsim::kInputKeyCount;

namespace detail {
// Nested here so the cases are complete before the variant that holds them.
struct DataKeyboardCases {
  struct Sequence {
    std::string text;
    bool operator==(const Sequence&) const = default;
  };
  // KeyDown, KeyUp and KeyClick hold the same single field. The struct type alone tells them
  // apart, which is why a bare InputKey cannot stand for a case.
  struct KeyDown {
    InputKey key;
    bool operator==(const KeyDown&) const = default;
  };
  struct KeyUp {
    InputKey key;
    bool operator==(const KeyUp&) const = default;
  };
  struct KeyClick {
    InputKey key;
    bool operator==(const KeyClick&) const = default;
  };
  // Asks about one key. The answer is a different type with the same short name,
  // DataKeyboardResponse::GetKeyState, which holds a bool and does not repeat the key.
  struct GetKeyState {
    InputKey key;
    bool operator==(const GetKeyState&) const = default;
  };
  // The base has no fields, so this comparison is true for two bases. It has to exist because the
  // defaulted comparison of the derived struct compares base parts too and would be deleted
  // without it.
  bool operator==(const DataKeyboardCases&) const = default;
};
}  // namespace detail

// Inheriting the cases makes them reachable as DataKeyboard::KeyDown and so on while the base adds
// no state; what the object holds is in `value`.
struct DataKeyboard : detail::DataKeyboardCases {
  using Variant = std::variant<Sequence, KeyDown, KeyUp, KeyClick, GetKeyState>;
  Variant value;
  // Default construction picks the first alternative, so this is a Sequence with empty text and
  // not a "nothing" state. Reordering Variant would change that default.
  DataKeyboard() = default;
  // Takes a case struct directly, so DataKeyboard k = DataKeyboard::KeyUp{key} works. The second
  // condition keeps DataKeyboard itself out, leaving copies and moves to the ordinary copy and
  // move constructors.
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::decay_t<T>, DataKeyboard>)DataKeyboard(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose
  // Compares which case is held before its contents: a KeyDown and a KeyUp with the same key are
  // not equal.
  bool operator==(const DataKeyboard&) const = default;
};

namespace detail {
// Nested here so the cases are complete before the variant that holds them.
struct DataKeyboardResponseCases {
  struct GetKeyState {
    bool state = false;
    bool operator==(const GetKeyState&) const = default;
  };
  bool operator==(const DataKeyboardResponseCases&) const = default;
};
}  // namespace detail

// A variant with one alternative keeps the same shape as the other request types, so code that
// visits `value` need not change its form if a second case is added.
struct DataKeyboardResponse : detail::DataKeyboardResponseCases {
  using Variant = std::variant<GetKeyState>;
  Variant value;
  // Gives a GetKeyState with state false, which looks the same as a real negative answer. Fill it
  // in before sending.
  DataKeyboardResponse() = default;
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::decay_t<T>, DataKeyboardResponse>)DataKeyboardResponse(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose
  bool operator==(const DataKeyboardResponse&) const = default;
};

namespace detail {
// Nested here so the cases are complete before the variant that holds them.
struct DataMouseCases {
  struct MoveTo {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const MoveTo&) const = default;
  };
  // Same two fields as MoveTo, so a mix-up of the two is not caught by the field types; choosing
  // the struct chooses the meaning.
  struct MoveRelative {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const MoveRelative&) const = default;
  };
  struct Down {
    // The braces value-initialise the button, so a default-made Down has a defined value even
    // where the button type is a plain enum.
    InputMouseButton button{};
    bool operator==(const Down&) const = default;
  };
  struct Up {
    InputMouseButton button{};
    bool operator==(const Up&) const = default;
  };
  struct Click {
    InputMouseButton button{};
    bool operator==(const Click&) const = default;
  };
  // ScrollX and ScrollY each wrap one int32_t. Without the wrappers the variant would hold the
  // same type twice and could not be built or queried by type.
  struct ScrollX {
    int32_t value = 0;
    bool operator==(const ScrollX&) const = default;
  };
  struct ScrollY {
    int32_t value = 0;
    bool operator==(const ScrollY&) const = default;
  };
  // Carries nothing: being the held alternative is the whole message, and two of them compare
  // equal.
  struct Refresh {
    bool operator==(const Refresh&) const = default;
  };
  bool operator==(const DataMouseCases&) const = default;
};
}  // namespace detail

struct DataMouse : detail::DataMouseCases {
  using Variant = std::variant<MoveTo, MoveRelative, Down, Up, Click, ScrollX, ScrollY, Refresh>;
  Variant value;
  // Holds MoveTo{0, 0}, a real move to the origin, so a default DataMouse is not a harmless
  // placeholder.
  DataMouse() = default;
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::decay_t<T>, DataMouse>)DataMouse(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose
  // MoveTo{5, 5} and MoveRelative{5, 5} differ here, because the held alternative is compared
  // first.
  bool operator==(const DataMouse&) const = default;
};

namespace detail {
// Nested here so the cases are complete before the variant that holds them.
struct DataControlCases {
  // The order is both x bounds and then both y bounds, so positional values read {minx, maxx,
  // miny, maxy}, as in {0, 1920, 0, 1080}. The four share one type, so a wrong order still
  // compiles.
  struct Resolution {
    int32_t minx = 0;
    int32_t maxx = 0;
    int32_t miny = 0;
    int32_t maxy = 0;
    bool operator==(const Resolution&) const = default;
  };
  bool operator==(const DataControlCases&) const = default;
};
}  // namespace detail

struct DataControl : detail::DataControlCases {
  using Variant = std::variant<Resolution>;
  Variant value;
  DataControl() = default;
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::decay_t<T>, DataControl>)DataControl(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose
  bool operator==(const DataControl&) const = default;
};

namespace detail {
// Nested here so the cases are complete before the variant that holds them.
struct DataPortableServiceCases {
  struct Ping {
    bool operator==(const Ping&) const = default;
  };
  struct Pong {
    bool operator==(const Pong&) const = default;
  };
  struct ConnCount {
    // nullopt is a state of its own and differs from a count of 0; test has_value() where the two
    // must be told apart.
    std::optional<uint64_t> value;
    bool operator==(const ConnCount&) const = default;
  };
  // Holds bytes that this type does not interpret, plus one number beside them. It is unrelated to
  // Data::Mouse, which holds a DataMouse with separate fields.
  struct Mouse {
    Bytes data;
    int32_t value = 0;
    bool operator==(const Mouse&) const = default;
  };
  // Same layout as Mouse above; the receiver can tell from the case alone how to read `data`.
  struct Pointer {
    Bytes data;
    int32_t value = 0;
    bool operator==(const Pointer&) const = default;
  };
  struct Key {
    Bytes data;
    bool operator==(const Key&) const = default;
  };
  struct RequestStart {
    bool operator==(const RequestStart&) const = default;
  };
  struct WillClose {
    bool operator==(const WillClose&) const = default;
  };
  struct CmShowElevation {
    bool value = false;
    bool operator==(const CmShowElevation&) const = default;
  };
  bool operator==(const DataPortableServiceCases&) const = default;
};
}  // namespace detail

struct DataPortableService : detail::DataPortableServiceCases {
  using Variant = std::variant<Ping, Pong, ConnCount, Mouse, Pointer, Key, RequestStart, WillClose,
                               CmShowElevation>;
  Variant value;
  // The default is Ping, the first alternative, so an object left unfilled is still a valid
  // request.
  DataPortableService() = default;
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::decay_t<T>, DataPortableService>)DataPortableService(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose
  bool operator==(const DataPortableService&) const = default;
};

// File-system requests. Only carried by this service.
namespace detail {
// Nested here so the cases are complete before the variant that holds them.
struct FSCases {
  // A building block for NewWrite::files and not a request: it is absent from FS::Variant, so an
  // FS cannot be made from it.
  struct FileEntry {
    std::string name;
    uint64_t size = 0;
    bool operator==(const FileEntry&) const = default;
  };
  struct ReadEmptyDirs {
    std::string dir;
    bool include_hidden = false;
    bool operator==(const ReadEmptyDirs&) const = default;
  };
  // Same fields as ReadEmptyDirs, and again the struct type is what selects the request.
  struct ReadDir {
    std::string dir;
    bool include_hidden = false;
    bool operator==(const ReadDir&) const = default;
  };
  struct RemoveDir {
    std::string path;
    int32_t id = 0;
    bool recursive = false;
    bool operator==(const RemoveDir&) const = default;
  };
  // `id` and `file_num` are neighbours of the same type, so swapping them in a positional
  // initialiser compiles silently. The same holds for the other structs here that carry both.
  struct RemoveFile {
    std::string path;
    int32_t id = 0;
    int32_t file_num = 0;
    bool operator==(const RemoveFile&) const = default;
  };
  struct CreateDir {
    std::string path;
    int32_t id = 0;
    bool operator==(const CreateDir&) const = default;
  };
  struct NewWrite {
    std::string path;
    int32_t id = 0;
    int32_t file_num = 0;
    std::vector<FileEntry> files;
    bool overwrite_detection = false;
    // Stored as given and not computed from `files`: entries of 100 and 50 bytes do not make this
    // 150 unless the sender writes it.
    uint64_t total_size = 0;
    int32_t conn_id = 0;
    bool operator==(const NewWrite&) const = default;
  };
  // Names a job by `id` without a file_num, unlike the write messages that follow.
  struct CancelWrite {
    int32_t id = 0;
    bool operator==(const CancelWrite&) const = default;
  };
  struct WriteBlock {
    int32_t id = 0;
    int32_t file_num = 0;
    Bytes data;
    // Describes the bytes in `data` and has to be set together with them, since nothing here works
    // it out from the contents.
    bool compressed = false;
    bool operator==(const WriteBlock&) const = default;
  };
  struct WriteDone {
    int32_t id = 0;
    int32_t file_num = 0;
    bool operator==(const WriteDone&) const = default;
  };
  struct WriteError {
    int32_t id = 0;
    int32_t file_num = 0;
    std::string err;
    bool operator==(const WriteError&) const = default;
  };
  struct WriteOffset {
    int32_t id = 0;
    int32_t file_num = 0;
    // Unsigned and 32 bits wide, while the sizes in this group are 64 bits. The largest value is
    // 4294967295; assigning 4294967296 would wrap to 0.
    uint32_t offset_blk = 0;
    bool operator==(const WriteOffset&) const = default;
  };
  struct CheckDigest {
    int32_t id = 0;
    int32_t file_num = 0;
    uint64_t file_size = 0;
    uint64_t last_modified = 0;
    bool is_upload = false;
    bool operator==(const CheckDigest&) const = default;
  };
  // Here `id` comes before the path, the reverse of RemoveDir, RemoveFile and CreateDir. The two
  // strings can be swapped without a compile error, so naming the fields is safer than relying on
  // position.
  struct Rename {
    int32_t id = 0;
    std::string path;
    std::string new_name;
    bool operator==(const Rename&) const = default;
  };
  bool operator==(const FSCases&) const = default;
};
}  // namespace detail

// The file request itself. Data::FS is a separate wrapper that holds one of these, so inside Data
// this type is written ipc::FS.
struct FS : detail::FSCases {
  using Variant =
      std::variant<ReadEmptyDirs, ReadDir, RemoveDir, RemoveFile, CreateDir, NewWrite, CancelWrite,
                   WriteBlock, WriteDone, WriteError, WriteOffset, CheckDigest, Rename>;
  Variant value;
  // Gives ReadEmptyDirs with an empty `dir` and include_hidden false, because that case is listed
  // first.
  FS() = default;
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> &&(!std::is_same_v<std::decay_t<T>, FS>)FS(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose
  bool operator==(const FS&) const = default;
};

namespace detail {
// The cases sit in a base because the default values of nested structs become usable only when the
// enclosing class is complete. A variant declared in the same class would find them not
// default-constructible. Names declared here also hide namespace ones, hence the ipc:: and
// zel_common::config:: prefixes on some fields.
struct DataCases {
  // An aggregate with many neighbouring bools, so positional values are easy to misplace and a
  // field added in the middle shifts those after it. Setting fields by name avoids both.
  struct Login {
    int32_t id = 0;
    bool is_file_transfer = false;
    bool is_view_camera = false;
    std::string peer_id;
    std::string name;
    bool authorized = false;
    std::string port_forward;
    bool keyboard = false;
    bool clipboard = false;
    bool audio = false;
    bool file = false;
    bool file_transfer_enabled = false;
    bool restart = false;
    bool recording = false;
    bool block_input = false;
    bool from_switch = false;
    bool operator==(const Login&) const = default;
  };
  struct ChatMessage {
    std::string text;
    bool operator==(const ChatMessage&) const = default;
  };
  struct SwitchPermission {
    std::string name;
    bool enabled = false;
    bool operator==(const SwitchPermission&) const = default;
  };
  struct SystemInfo {
    std::optional<std::string> value;
    bool operator==(const SystemInfo&) const = default;
  };
  struct ClickTime {
    int64_t value = 0;
    bool operator==(const ClickTime&) const = default;
  };
  struct MouseMoveTime {
    int64_t value = 0;
    bool operator==(const MouseMoveTime&) const = default;
  };
  struct Authorize {
    bool operator==(const Authorize&) const = default;
  };
  struct Close {
    bool operator==(const Close&) const = default;
  };
  struct UserSid {
    // 0 is a value and nullopt is the lack of one, so value_or(0) would merge two different
    // messages.
    std::optional<uint32_t> value;
    bool operator==(const UserSid&) const = default;
  };
  struct OnlineStatus {
    // The number and the flag travel as one unit: both are present or neither is.
    std::optional<std::pair<int64_t, bool>> value;
    bool operator==(const OnlineStatus&) const = default;
  };
  // A setting query (no value) or set.
  struct Config {
    std::string name;
    // An empty string counts as a value: Config{"id", ""} is a set, and Config{"id", std::nullopt}
    // is the query.
    std::optional<std::string> value;
    bool operator==(const Config&) const = default;
  };
  struct Options {
    // The whole map is carried at once. An empty map is present and differs from nullopt, which
    // goes out as null.
    std::optional<zel_common::config::OptionMap> value;
    bool operator==(const Options&) const = default;
  };
  struct NatType {
    std::optional<int32_t> value;
    bool operator==(const NatType&) const = default;
  };
  struct ConfirmedKey {
    // Both byte strings are present or neither is. They have the same type, so their order is a
    // matter of agreement between the two sides.
    std::optional<std::pair<Bytes, Bytes>> value;
    bool operator==(const ConfirmedKey&) const = default;
  };
  struct RawMessage {
    Bytes value;
    bool operator==(const RawMessage&) const = default;
  };
  struct Socks {
    std::optional<zel_common::config::Socks5Server> value;
    bool operator==(const Socks&) const = default;
  };
  struct FS {
    // The prefix is required: inside this struct plain FS means the struct itself, which cannot
    // contain itself.
    ipc::FS value;
    bool operator==(const FS&) const = default;
  };
  struct Test {
    bool operator==(const Test&) const = default;
  };
  struct SyncConfig {
    // The two records come from the configuration library; unqualified, Config would mean the
    // name-and-value message above. They are sent together or not at all.
    std::optional<std::pair<zel_common::config::Config, zel_common::config::Config2>> value;
    bool operator==(const SyncConfig&) const = default;
  };
  struct ClipboardFileEnabled {
    bool value = false;
    bool operator==(const ClipboardFileEnabled&) const = default;
  };
  struct PrivacyModeState {
    int32_t conn_id = 0;
    // The default reads as success, so a sender has to set this explicitly when reporting another
    // outcome.
    ipc::PrivacyModeState state = ipc::PrivacyModeState::OffSucceeded;
    std::string impl_key;
    bool operator==(const PrivacyModeState&) const = default;
  };
  struct TestRendezvousServer {
    bool operator==(const TestRendezvousServer&) const = default;
  };
  struct Keyboard {
    // A case converts on its own into this field, so
    // Data{Data::Keyboard{DataKeyboard::KeyUp{key}}} needs no explicit DataKeyboard in between.
    DataKeyboard value;
    bool operator==(const Keyboard&) const = default;
  };
  struct KeyboardResponse {
    DataKeyboardResponse value;
    bool operator==(const KeyboardResponse&) const = default;
  };
  struct Mouse {
    DataMouse value;
    bool operator==(const Mouse&) const = default;
  };
  struct Control {
    DataControl value;
    bool operator==(const Control&) const = default;
  };
  struct Theme {
    std::string value;
    bool operator==(const Theme&) const = default;
  };
  struct Language {
    std::string value;
    bool operator==(const Language&) const = default;
  };
  // What a default-made Data holds, at wire index 28. It is a message like the others, so it has a
  // name and can be compared.
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  struct Disconnected {
    bool operator==(const Disconnected&) const = default;
  };
  struct DataPortableService {
    ipc::DataPortableService value;
    bool operator==(const DataPortableService&) const = default;
  };
  struct SwitchSidesRequest {
    std::string value;
    bool operator==(const SwitchSidesRequest&) const = default;
  };
  struct SwitchSidesBack {
    bool operator==(const SwitchSidesBack&) const = default;
  };
  struct UrlLink {
    std::string value;
    bool operator==(const UrlLink&) const = default;
  };
  struct VoiceCallIncoming {
    bool operator==(const VoiceCallIncoming&) const = default;
  };
  struct StartVoiceCall {
    bool operator==(const StartVoiceCall&) const = default;
  };
  struct VoiceCallResponse {
    bool value = false;
    bool operator==(const VoiceCallResponse&) const = default;
  };
  struct CloseVoiceCall {
    std::string value;
    bool operator==(const CloseVoiceCall&) const = default;
  };
  struct FileTransferLog {
    // Two strings whose roles the type does not tell apart; writer and reader have to agree on
    // first and second. The other string pairs below work the same way.
    std::pair<std::string, std::string> value;
    bool operator==(const FileTransferLog&) const = default;
  };
  struct CmErr {
    std::string value;
    bool operator==(const CmErr&) const = default;
  };
  struct CheckHwcodec {
    bool operator==(const CheckHwcodec&) const = default;
  };
  struct VideoConnCount {
    std::optional<uint64_t> value;
    bool operator==(const VideoConnCount&) const = default;
  };
  struct WaylandScreencastRestoreToken {
    std::pair<std::string, std::string> value;
    bool operator==(const WaylandScreencastRestoreToken&) const = default;
  };
  // The JSON text of the hardware-codec configuration, carried as a string.
  struct HwCodecConfig {
    // The text is not parsed or checked here. As a JSON string inside the frame's JSON its quotes
    // are escaped: {"a":1} travels as "{\"a\":1}".
    std::optional<std::string> value;
    bool operator==(const HwCodecConfig&) const = default;
  };
  struct RemoveTrustedDevices {
    // One byte string per entry. An empty list is still this message and does not turn into
    // ClearTrustedDevices, which is a separate variant.
    std::vector<Bytes> value;
    bool operator==(const RemoveTrustedDevices&) const = default;
  };
  struct ClearTrustedDevices {
    bool operator==(const ClearTrustedDevices&) const = default;
  };
  struct InstallOption {
    std::optional<std::pair<std::string, std::string>> value;
    bool operator==(const InstallOption&) const = default;
  };
  struct ControllingSessionCount {
    // Not optional, unlike VideoConnCount: this message has no "no value" form, and a default one
    // says 0.
    uint64_t value = 0;
    bool operator==(const ControllingSessionCount&) const = default;
  };
  // Proxy settings (or none) and the "allow-websocket" option text.
  struct SocksWs {
    // Two levels of optional give three forms: nullopt carries nothing, {nullopt, "Y"} carries the
    // option text without a proxy, and {server, "Y"} carries both. Check the outer one before
    // reading the pair.
    std::optional<std::pair<std::optional<zel_common::config::Socks5Server>, std::string>> value;
    bool operator==(const SocksWs&) const = default;
  };

  bool operator==(const DataCases&) const = default;
};
}  // namespace detail

// The position in Variant is the wire index, so a new variant belongs at the end; one inserted
// before Empty would move Empty from 28 to 29 and break peers built with the old order. Adding one
// also means raising kDataVariantCount and extending the name table in data.cpp.
struct Data : detail::DataCases {
  using Variant =
      std::variant<Login, ChatMessage, SwitchPermission, SystemInfo, ClickTime, MouseMoveTime,
                   Authorize, Close, UserSid, OnlineStatus, Config, Options, NatType, ConfirmedKey,
                   RawMessage, Socks, FS, Test, SyncConfig, ClipboardFileEnabled, PrivacyModeState,
                   TestRendezvousServer, Keyboard, KeyboardResponse, Mouse, Control, Theme,
                   Language, Empty, Disconnected, DataPortableService, SwitchSidesRequest,
                   SwitchSidesBack, UrlLink, VoiceCallIncoming, StartVoiceCall, VoiceCallResponse,
                   CloseVoiceCall, FileTransferLog, CmErr, CheckHwcodec, VideoConnCount,
                   WaylandScreencastRestoreToken, HwCodecConfig, RemoveTrustedDevices,
                   ClearTrustedDevices, InstallOption, ControllingSessionCount, SocksWs>;

  // Public, so it can be visited or assigned directly. Assigning another variant destroys the old
  // contents, along with whatever get_if pointed to.
  Variant value;

  // Empty is named explicitly because a plain default would build the first alternative, a Login
  // with blank fields.
  Data() : value(Empty{}) {}
  // Accepts the variant structs nested in Data, not their contents. For example
  // Data::Mouse{DataMouse::MoveTo{10, 20}} gives index 24, while a bare DataMouse does not
  // convert. Data itself is excluded so that copying and moving keep their usual constructors.
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::decay_t<T>, Data>)Data(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  // The wire index (0 to 48) and name of the variant held.
  size_t index() const { return value.index(); }
  // Looks index() up in the table in data.cpp. If a throwing assignment left the variant without a
  // value, the index is out of range and the name is empty.
  std::string_view variant_name() const;

  // T has to be one of the listed alternatives, or the call does not compile: is<Data::FS>() is
  // right, is<ipc::FS>() is rejected.
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  const T* get_if() const {
    // Null when another variant is held. The pointer leads into this object, so it must not
    // outlive it or be taken from a temporary.
    return std::get_if<T>(&value);
  }
  template <typename T>
  T* get_if() {
    // Lets a handler change the contents in place or move them out. Moving out leaves the variant
    // and its index as they were, with moved-from fields inside.
    return std::get_if<T>(&value);
  }

  // Equal means the same variant with equal contents; large payloads such as byte vectors and
  // option maps are compared in full.
  bool operator==(const Data&) const = default;
};

// Also sets the size of the name table. It is written out instead of taken from the variant so
// that the check below fails when an alternative is added without updating it.
inline constexpr size_t kDataVariantCount = 49;
// Guards the count but not the order: swapping two alternatives passes here, yet changes their
// wire indexes and gives both the wrong names.
static_assert(std::variant_size_v<Data::Variant> == kDataVariantCount);

// The variant names of `Data`, by wire index.
std::string_view data_variant_name(size_t index);

// All variant names, by wire index.
std::span<const std::string_view> data_variant_names();

}  // namespace libquorvane::ipc
