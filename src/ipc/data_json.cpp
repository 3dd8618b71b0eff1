#include "src/ipc/data_json.h"

#include <array>
#include <cassert>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "libs/zel_common/src/config/config_json.h"
#include "libs/zel_common/src/text/json_writer.h"
#include "libs/zel_common/src/text/utf8.h"

namespace libquorvane::ipc {

using zel_common::json::write_json_bool;
using zel_common::json::write_json_bytes;
using zel_common::json::write_json_int;
using zel_common::json::write_json_string;
using zel_common::json::write_json_uint;
namespace {

using zel_common::config::config2_from_json;
using zel_common::config::config_from_json;
using zel_common::config::OptionMap;
using zel_common::config::serialize_config2_json;
using zel_common::config::serialize_config_json;
using zel_common::config::serialize_socks5_server_option;
using zel_common::config::socks5_server_from_json;
using zel_common::config::sync_config_from_json;
using zel_common::config::Socks5Server;
using Names = std::span<const std::string_view>;

constexpr std::array<std::string_view, 3> kPrivacyModeStateNames = {"OffSucceeded", "OffByPeer",
                                                                    "OffUnknown"};
constexpr std::array<std::string_view, 5> kKeyboardNames = {"Sequence", "KeyDown", "KeyUp",
                                                            "KeyClick", "GetKeyState"};
constexpr std::array<std::string_view, 1> kKeyboardResponseNames = {"GetKeyState"};
constexpr std::array<std::string_view, 8> kMouseNames = {
    "MoveTo", "MoveRelative", "Down", "Up", "Click", "ScrollX", "ScrollY", "Refresh"};
constexpr std::array<std::string_view, 1> kControlNames = {"Resolution"};
constexpr std::array<std::string_view, 9> kPortableServiceNames = {
    "Ping", "Pong",         "ConnCount", "Mouse",          "Pointer",
    "Key",  "RequestStart", "WillClose", "CmShowElevation"};
constexpr std::array<std::string_view, 13> kFsNames = {
    "ReadEmptyDirs", "ReadDir",     "RemoveDir",  "RemoveFile", "CreateDir",
    "NewWrite",      "CancelWrite", "WriteBlock", "WriteDone",  "WriteError",
    "WriteOffset",   "CheckDigest", "Rename"};
constexpr std::array<std::string_view, 9> kMouseButtonNames = {
    "Left",     "Middle",     "Right",      "Back",       "Forward",
    "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight"};
// The key names are the injector's own.
constexpr std::span<const std::string_view, kInputKeyCount> kKeyNames{inputsim::kInputKeyNames};

// PrivacyModeState has no content; a variant of empty alternatives lets it share the
// adjacently tagged reader and writer.
template <size_t I>
struct Unit {
  bool operator==(const Unit&) const = default;
};
using PrivacyModeStateVariant = std::variant<Unit<0>, Unit<1>, Unit<2>>;

// Contents that may be absent: a missing "c" reads as absent.
template <typename T>
constexpr bool kOptionalContent = false;
// Only the reader asks for this trait; the writer still puts out "c":null for an absent value. The
// reader keeps the freshly emplaced default when "c" is missing, so a type listed here must be
// absent by default. Data::Config is not listed, because its optional is the second element of an
// array that has to be there.
template <>
constexpr bool kOptionalContent<Data::SystemInfo> = true;
template <>
constexpr bool kOptionalContent<Data::UserSid> = true;
template <>
constexpr bool kOptionalContent<Data::OnlineStatus> = true;
template <>
constexpr bool kOptionalContent<Data::Options> = true;
template <>
constexpr bool kOptionalContent<Data::NatType> = true;
template <>
constexpr bool kOptionalContent<Data::ConfirmedKey> = true;
template <>
constexpr bool kOptionalContent<Data::Socks> = true;
template <>
constexpr bool kOptionalContent<Data::SyncConfig> = true;
template <>
constexpr bool kOptionalContent<Data::VideoConnCount> = true;
template <>
constexpr bool kOptionalContent<Data::HwCodecConfig> = true;
template <>
constexpr bool kOptionalContent<Data::InstallOption> = true;
template <>
constexpr bool kOptionalContent<Data::SocksWs> = true;
// The trait also works for alternatives of nested variants, because the content of
// Data::DataPortableService goes through the same tagged reader.
template <>
constexpr bool kOptionalContent<DataPortableService::ConnCount> = true;

// A variant without content is an empty struct.
template <typename T>
constexpr bool kNoContent = std::is_empty_v<T>;

// One jump, not a compare per alternative: Data has about fifty.
template <typename V, size_t... I>
void emplace_index(V& v, size_t idx, std::index_sequence<I...>) {
  using Emplace = void (*)(V&);
  // One function pointer per alternative, in index order, built at compile time. Each call
  // replaces what the variant held with a value-initialised alternative, so nothing from an
  // earlier value survives.
  static constexpr Emplace kEmplace[] = {[](V& w) { w.template emplace<I>(); }...};
  // An index out of range leaves the variant as it was, without a report. Callers that take an
  // index from outside must check it first, as content_step does.
  if (idx < sizeof...(I)) kEmplace[idx](v);
}

// Makes `v` hold the default value of alternative `idx`; nothing for an index out of range.
template <typename V>
void emplace_index(V& v, size_t idx) {
  emplace_index(v, idx, std::make_index_sequence<std::variant_size_v<V>>{});
}

// Joins the names for an error text: two names A and B give `A`, `B`. The separator goes before
// each name but the first, so an empty list gives an empty string.
std::string list_names(Names names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// A large name table looked up in a step or two instead of a walk over its names: open
// addressing on a hash of the length and three letters.
class NameIndex {
 public:
  // The table stays less than half full. Probing, here and in find, ends only at a free slot, so a
  // full table would make it loop forever. The 82 key names are well below the limit of 128.
  explicit NameIndex(Names names) : names_(names) {
    assert(names.size() < kSlots / 2);
    slots_.fill(0);
    for (size_t i = 0; i < names.size(); ++i) {
      assert(!names[i].empty());
      // A taken slot sends the name on to the next one, wrapping at the end. F10, F11 and F12 hash
      // to 12, 13 and 14; F2 also hashes to 12, finds all three taken and lands in slot 15.
      size_t h = hash(names[i]);
      while (slots_[h] != 0) h = (h + 1) & kMask;
      // The stored value is the index plus one, which leaves zero free to mean an empty slot. With
      // fewer than 128 names it fits in a byte.
      slots_[h] = static_cast<uint8_t>(i + 1);
    }
  }
  // Compares the address of the table, not its text. An equal copy of the names would not match,
  // and lookup would then walk it entry by entry.
  bool covers(Names names) const { return names.data() == names_.data(); }
  std::optional<size_t> find(std::string_view name) const {
    // The hash reads the first, middle and last character, so an empty name has to be turned away
    // before it.
    if (name.empty()) return std::nullopt;
    // Starts where the constructor started for the same name and follows the same steps. The first
    // empty slot proves the name is absent, which holds because entries are never removed.
    for (size_t h = hash(name); slots_[h] != 0; h = (h + 1) & kMask) {
      const size_t i = slots_[h] - 1;
      // The hash only chooses where to begin. Different names can share a slot, so the full
      // comparison decides.
      if (names_[i] == name) return i;
    }
    return std::nullopt;
  }

 private:
  static constexpr size_t kSlots = 256;
  static constexpr size_t kMask = kSlots - 1;
  // For "Alt" this is 3*7 + 65*3 + 108*5 + 116 = 872, and the mask leaves 104. The constructor and
  // find must use the same formula, and s must not be empty.
  static size_t hash(std::string_view s) {
    const auto at = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(s[i])); };
    return (s.size() * 7 + at(0) * 3 + at(s.size() / 2) * 5 + at(s.size() - 1)) & kMask;
  }

  // A span, not a copy: the names must live as long as the index does. The two indexes in lookup
  // are static, so their tables have to be static as well.
  Names names_;
  std::array<uint8_t, kSlots> slots_;
};

// Kept out of line so that building the message, which lists every accepted name, does not swell
// each place where lookup is inlined.
[[gnu::noinline]] JsonStatus unknown_variant(Names names, std::string_view name) {
  return json_error(JsonErrorKind::UnknownVariant, "unknown variant `" + std::string(name) +
                                                       "`, expected one of " + list_names(names));
}

// The index of `name` in `names`.
QV_JSON_INLINE JsonStatus lookup(Names names, std::string_view name, size_t& idx) {
  // Both indexes are built once, on the first call, and only read after that. The language
  // guarantees that this initialisation runs once even when several threads arrive together.
  static const NameIndex kDataIndex(data_variant_names());
  static const NameIndex kKeyIndex(kKeyNames);
  std::optional<size_t> found;
  if (kDataIndex.covers(names)) {
    found = kDataIndex.find(name);
  } else if (kKeyIndex.covers(names)) {
    found = kKeyIndex.find(name);
  } else {
    // The remaining tables are short, the longest having 13 names, and are walked in order until
    // the first match.
    for (size_t i = 0; i < names.size() && !found; ++i) {
      if (names[i] == name) found = i;
    }
  }
  // On failure idx keeps its old value, so callers must look at the status before they use it.
  if (!found) return unknown_variant(names, name);
  idx = *found;
  return {};
}

// Decodes the only character of a Layout string.
bool single_char(std::string_view s, char32_t& out) {
  // The sequence that starts at offset 0 must span the whole string. "a" passes, as does one
  // character of several bytes, while "ab" fails because its first sequence covers one byte of
  // two. An empty string has no byte to decode and is refused first.
  return !s.empty() && zel_common::utf8_sequence(s, 0, &out) == s.size();
}

// ---------------------------------------------------------------------------------------
// Field tables: a record's field names, written once for its writer and its reader.

struct Plain {};
struct BytesOrText {};  // read as a byte array or as a string standing for its UTF-8 bytes

// Ties a wire name to the member that holds the value. Form is a compile-time mark that only
// Reader::field_value looks at; the writer goes by the member's type alone.
template <typename R, typename T, typename FormTag = Plain>
struct Field {
  using Form = FormTag;
  std::string_view name;
  T R::*member;
};
// Deduces record and member type from the pointer, so a table entry spells out at most the form,
// as in field<BytesOrText>("data", &R::data).
template <typename Form = Plain, typename R, typename T>
constexpr Field<R, T, Form> field(std::string_view name, T R::*member) {
  return {name, member};
}

// Specialised per record: `what` names it in errors, `list` holds its fields in wire order.
template <typename R>
struct Fields;
// Holds only for records with a Fields specialisation, because the primary template is declared
// but not defined. It gates the generic content functions of Writer and Reader, so an unknown type
// fails to compile instead of being written wrongly.
template <typename R>
concept HasFields = requires { Fields<R>::list; };

// The writer emits these fields in this order, while the reader takes them in any order but
// demands all of them. Renaming one breaks messages from a peer with the old name: the old key is
// skipped as unknown and the new one is then reported missing.
template <>
struct Fields<Data::Login> {
  using R = Data::Login;
  static constexpr std::string_view what = "struct variant Data::Login";
  static constexpr auto list = std::tuple{
      field("id", &R::id),
      field("is_file_transfer", &R::is_file_transfer),
      field("is_view_camera", &R::is_view_camera),
      field("peer_id", &R::peer_id),
      field("name", &R::name),
      field("authorized", &R::authorized),
      field("port_forward", &R::port_forward),
      field("keyboard", &R::keyboard),
      field("clipboard", &R::clipboard),
      field("audio", &R::audio),
      field("file", &R::file),
      field("file_transfer_enabled", &R::file_transfer_enabled),
      field("restart", &R::restart),
      field("recording", &R::recording),
      field("block_input", &R::block_input),
      field("from_switch", &R::from_switch)};
};
template <>
struct Fields<FS::ReadEmptyDirs> {
  using R = FS::ReadEmptyDirs;
  static constexpr std::string_view what = "struct variant FS::ReadEmptyDirs";
  static constexpr auto list =
      std::tuple{field("dir", &R::dir), field("include_hidden", &R::include_hidden)};
};
template <>
struct Fields<FS::ReadDir> {
  using R = FS::ReadDir;
  static constexpr std::string_view what = "struct variant FS::ReadDir";
  static constexpr auto list =
      std::tuple{field("dir", &R::dir), field("include_hidden", &R::include_hidden)};
};
template <>
struct Fields<FS::RemoveDir> {
  using R = FS::RemoveDir;
  static constexpr std::string_view what = "struct variant FS::RemoveDir";
  static constexpr auto list =
      std::tuple{field("path", &R::path), field("id", &R::id), field("recursive", &R::recursive)};
};
template <>
struct Fields<FS::RemoveFile> {
  using R = FS::RemoveFile;
  static constexpr std::string_view what = "struct variant FS::RemoveFile";
  static constexpr auto list =
      std::tuple{field("path", &R::path), field("id", &R::id), field("file_num", &R::file_num)};
};
template <>
struct Fields<FS::CreateDir> {
  using R = FS::CreateDir;
  static constexpr std::string_view what = "struct variant FS::CreateDir";
  static constexpr auto list = std::tuple{field("path", &R::path), field("id", &R::id)};
};
template <>
struct Fields<FS::NewWrite> {
  using R = FS::NewWrite;
  static constexpr std::string_view what = "struct variant FS::NewWrite";
  // The type of each member picks its JSON form. Here files becomes an array of [name, size]
  // pairs, and the other members are plain strings, booleans or integers.
  static constexpr auto list = std::tuple{field("path", &R::path),
                                          field("id", &R::id),
                                          field("file_num", &R::file_num),
                                          field("files", &R::files),
                                          field("overwrite_detection", &R::overwrite_detection),
                                          field("total_size", &R::total_size),
                                          field("conn_id", &R::conn_id)};
};
template <>
struct Fields<FS::CancelWrite> {
  using R = FS::CancelWrite;
  static constexpr std::string_view what = "struct variant FS::CancelWrite";
  static constexpr auto list = std::tuple{field("id", &R::id)};
};
template <>
struct Fields<FS::WriteBlock> {
  using R = FS::WriteBlock;
  static constexpr std::string_view what = "struct variant FS::WriteBlock";
  // The form on data widens only what is read: both [104,105] and "hi" give the same two bytes.
  // Writing uses the ordinary byte form for Bytes.
  static constexpr auto list =
      std::tuple{field("id", &R::id), field("file_num", &R::file_num),
                 field<BytesOrText>("data", &R::data), field("compressed", &R::compressed)};
};
template <>
struct Fields<FS::WriteDone> {
  using R = FS::WriteDone;
  static constexpr std::string_view what = "struct variant FS::WriteDone";
  static constexpr auto list = std::tuple{field("id", &R::id), field("file_num", &R::file_num)};
};
template <>
struct Fields<FS::WriteError> {
  using R = FS::WriteError;
  static constexpr std::string_view what = "struct variant FS::WriteError";
  static constexpr auto list =
      std::tuple{field("id", &R::id), field("file_num", &R::file_num), field("err", &R::err)};
};
template <>
struct Fields<FS::WriteOffset> {
  using R = FS::WriteOffset;
  static constexpr std::string_view what = "struct variant FS::WriteOffset";
  static constexpr auto list = std::tuple{field("id", &R::id), field("file_num", &R::file_num),
                                          field("offset_blk", &R::offset_blk)};
};
template <>
struct Fields<FS::CheckDigest> {
  using R = FS::CheckDigest;
  static constexpr std::string_view what = "struct variant FS::CheckDigest";
  static constexpr auto list = std::tuple{
      field("id", &R::id), field("file_num", &R::file_num), field("file_size", &R::file_size),
      field("last_modified", &R::last_modified), field("is_upload", &R::is_upload)};
};
template <>
struct Fields<FS::Rename> {
  using R = FS::Rename;
  static constexpr std::string_view what = "struct variant FS::Rename";
  static constexpr auto list =
      std::tuple{field("id", &R::id), field("path", &R::path), field("new_name", &R::new_name)};
};

// ---------------------------------------------------------------------------------------
// Writing

class Writer {
 public:
  // Keeps a reference to the caller's string and only appends, so text already in it stays in
  // front. The string must outlive the Writer.
  explicit Writer(std::string& out) : out_(out) {}

  // Writes {"t":"MoveTo","c":[3,-4]} for an alternative with content and {"t":"Refresh"} for an
  // empty one. Nested variants come back here through content, giving objects within objects. The
  // names table is indexed without a check and must cover every alternative. With the tag written
  // first, the reader can decode the content as it meets it and need not hold it.
  template <typename V>
  void tagged(Names names, const V& v) {
    out_ += "{\"t\":";
    write_json_string(out_, names[v.index()]);
    std::visit(
        [&](const auto& alt) {
          if constexpr (!kNoContent<std::decay_t<decltype(alt)>>) {
            out_ += ",\"c\":";
            content(alt);
          }
        },
        v);
    out_.push_back('}');
  }

  // Puts the comma before the member and not after it, so no trailing comma can arise. The caller
  // must pass true for exactly the first member of each object.
  void key(std::string_view name, bool first = false) {
    if (!first) out_.push_back(',');
    write_json_string(out_, name);
    out_.push_back(':');
  }
  void text(std::string_view s) { write_json_string(out_, s); }
  void boolean(bool b) { write_json_bool(out_, b); }
  void sint(int64_t v) { write_json_int(out_, v); }
  void uint(uint64_t v) { write_json_uint(out_, v); }
  void bytes(const Bytes& b) { write_json_bytes(out_, b); }
  void null() { out_ += "null"; }
  // Members come out in the map's own iteration order, and an empty map gives {}. That differs
  // from an absent map, which Data::Options writes as null.
  void map(const OptionMap& m) {
    out_.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      key(k, first);
      first = false;
      text(v);
    }
    out_.push_back('}');
  }
  // Calls write with the held value, or puts out null. The callback runs only when there is a
  // value, so it can use its argument without a test.
  template <typename T, typename F>
  void optional(const std::optional<T>& v, F&& write) {
    if (v) {
      write(*v);
    } else {
      null();
    }
  }
  void text_pair(const std::pair<std::string, std::string>& p) {
    out_.push_back('[');
    text(p.first);
    out_.push_back(',');
    text(p.second);
    out_.push_back(']');
  }
  // A key takes one of three forms: a bare name such as "Return", {"Layout":"a"} for a character,
  // or {"Raw":30} for a code. Layout and Raw are tested first because a bare name would lose their
  // value, and the reader refuses those two names on their own.
  void input_key(const InputKey& k) {
    if (k.kind == InputKeyKind::Layout) {
      std::string ch;
      zel_common::append_utf8(ch, k.layout);
      out_ += "{\"Layout\":";
      text(ch);
      out_.push_back('}');
    } else if (k.kind == InputKeyKind::Raw) {
      out_ += "{\"Raw\":";
      uint(k.raw);
      out_.push_back('}');
    } else {
      const auto idx = static_cast<size_t>(k.kind);
      // A kind beyond the table is written as the table's first name, which keeps the index inside
      // the array.
      text(idx < kKeyNames.size() ? kKeyNames[idx] : kKeyNames[0]);
    }
  }
  void mouse_button(InputMouseButton b) {
    const auto idx = static_cast<size_t>(b);
    text(idx < kMouseButtonNames.size() ? kMouseButtonNames[idx] : kMouseButtonNames[0]);
  }

  // Data contents.
  void content(const Data::ChatMessage& v) {
    // The member names written by hand in this class are repeated in the kFields arrays of the
    // matching Reader overloads. Change the two together, or the reader skips the new name and
    // reports the old one missing.
    out_ += "{\"text\":";
    text(v.text);
    out_.push_back('}');
  }
  void content(const Data::SwitchPermission& v) {
    out_ += "{\"name\":";
    text(v.name);
    out_ += ",\"enabled\":";
    boolean(v.enabled);
    out_.push_back('}');
  }
  void content(const Data::SystemInfo& v) {
    optional(v.value, [&](const auto& s) { text(s); });
  }
  void content(const Data::ClickTime& v) { sint(v.value); }
  void content(const Data::MouseMoveTime& v) { sint(v.value); }
  void content(const Data::UserSid& v) {
    optional(v.value, [&](auto n) { uint(n); });
  }
  void content(const Data::OnlineStatus& v) {
    optional(v.value, [&](const auto& p) {
      out_.push_back('[');
      sint(p.first);
      out_.push_back(',');
      boolean(p.second);
      out_.push_back(']');
    });
  }
  void content(const Data::Config& v) {
    // The array is there even without a value, in which case its second element is null, as in
    // ["key",null]. The reader insists on both elements.
    out_.push_back('[');
    text(v.name);
    out_.push_back(',');
    optional(v.value, [&](const auto& s) { text(s); });
    out_.push_back(']');
  }
  void content(const Data::Options& v) {
    optional(v.value, [&](const auto& m) { map(m); });
  }
  void content(const Data::NatType& v) {
    optional(v.value, [&](auto n) { sint(n); });
  }
  void content(const Data::ConfirmedKey& v) {
    optional(v.value, [&](const auto& p) {
      out_.push_back('[');
      bytes(p.first);
      out_.push_back(',');
      bytes(p.second);
      out_.push_back(']');
    });
  }
  void content(const Data::RawMessage& v) { bytes(v.value); }
  // The helper takes the optional as a whole and writes the absent case itself, so there is no
  // call to optional here.
  void content(const Data::Socks& v) { serialize_socks5_server_option(out_, v.value); }
  // The first value is the FS object and the second its variant. Handing that variant to tagged
  // nests a complete tagged object under the outer "c".
  void content(const Data::FS& v) { tagged(kFsNames, v.value.value); }
  void content(const Data::SyncConfig& v) {
    optional(v.value, [&](const auto& p) {
      out_.push_back('[');
      serialize_config_json(out_, p.first);
      out_.push_back(',');
      serialize_config2_json(out_, p.second);
      out_.push_back(']');
    });
  }
  void content(const Data::ClipboardFileEnabled& v) { boolean(v.value); }
  void content(const Data::PrivacyModeState& v) {
    out_.push_back('[');
    sint(v.conn_id);
    out_.push_back(',');
    PrivacyModeStateVariant state;
    // The modulo keeps the index among the three alternatives, since emplace_index would ignore a
    // larger one. For a conn_id of 7, the state OffByPeer and an impl_key "k" the result is
    // [7,{"t":"OffByPeer"},"k"].
    emplace_index(state, static_cast<size_t>(v.state) % std::variant_size_v<decltype(state)>);
    tagged(kPrivacyModeStateNames, state);
    out_.push_back(',');
    text(v.impl_key);
    out_.push_back(']');
  }
  void content(const Data::Keyboard& v) { tagged(kKeyboardNames, v.value.value); }
  void content(const Data::KeyboardResponse& v) { tagged(kKeyboardResponseNames, v.value.value); }
  void content(const Data::Mouse& v) { tagged(kMouseNames, v.value.value); }
  void content(const Data::Control& v) { tagged(kControlNames, v.value.value); }
  void content(const Data::Theme& v) { text(v.value); }
  void content(const Data::Language& v) { text(v.value); }
  void content(const Data::DataPortableService& v) { tagged(kPortableServiceNames, v.value.value); }
  void content(const Data::SwitchSidesRequest& v) { text(v.value); }
  void content(const Data::UrlLink& v) { text(v.value); }
  void content(const Data::VoiceCallResponse& v) { boolean(v.value); }
  void content(const Data::CloseVoiceCall& v) { text(v.value); }
  void content(const Data::FileTransferLog& v) { text_pair(v.value); }
  void content(const Data::CmErr& v) { text(v.value); }
  void content(const Data::VideoConnCount& v) {
    optional(v.value, [&](auto n) { uint(n); });
  }
  void content(const Data::WaylandScreencastRestoreToken& v) { text_pair(v.value); }
  void content(const Data::HwCodecConfig& v) {
    optional(v.value, [&](const auto& s) { text(s); });
  }
  void content(const Data::RemoveTrustedDevices& v) {
    // Each device is an array of bytes inside the outer array. The reader also takes strings here,
    // but the writer does not produce them.
    out_.push_back('[');
    for (size_t i = 0; i < v.value.size(); ++i) {
      if (i != 0) out_.push_back(',');
      bytes(v.value[i]);
    }
    out_.push_back(']');
  }
  void content(const Data::InstallOption& v) {
    optional(v.value, [&](const auto& p) { text_pair(p); });
  }
  void content(const Data::ControllingSessionCount& v) { uint(v.value); }
  void content(const Data::SocksWs& v) {
    optional(v.value, [&](const auto& p) {
      // Two kinds of absence are kept apart: with no pair at all the content is null, while a pair
      // without a server is still an array whose first element the helper writes as absent.
      out_.push_back('[');
      serialize_socks5_server_option(out_, p.first);
      out_.push_back(',');
      text(p.second);
      out_.push_back(']');
    });
  }

  // Sub-enum contents.
  void content(const DataKeyboard::Sequence& v) { text(v.text); }
  void content(const DataKeyboard::KeyDown& v) { input_key(v.key); }
  void content(const DataKeyboard::KeyUp& v) { input_key(v.key); }
  void content(const DataKeyboard::KeyClick& v) { input_key(v.key); }
  void content(const DataKeyboard::GetKeyState& v) { input_key(v.key); }
  void content(const DataKeyboardResponse::GetKeyState& v) { boolean(v.state); }
  void content(const DataMouse::MoveTo& v) { int_pair(v.x, v.y); }
  void content(const DataMouse::MoveRelative& v) { int_pair(v.x, v.y); }
  void content(const DataMouse::Down& v) { mouse_button(v.button); }
  void content(const DataMouse::Up& v) { mouse_button(v.button); }
  void content(const DataMouse::Click& v) { mouse_button(v.button); }
  void content(const DataMouse::ScrollX& v) { sint(v.value); }
  void content(const DataMouse::ScrollY& v) { sint(v.value); }
  void content(const DataControl::Resolution& v) {
    out_ += "{\"minx\":";
    sint(v.minx);
    out_ += ",\"maxx\":";
    sint(v.maxx);
    out_ += ",\"miny\":";
    sint(v.miny);
    out_ += ",\"maxy\":";
    sint(v.maxy);
    out_.push_back('}');
  }
  void content(const DataPortableService::ConnCount& v) {
    optional(v.value, [&](auto n) { uint(n); });
  }
  void content(const DataPortableService::Mouse& v) { bytes_int(v.data, v.value); }
  void content(const DataPortableService::Pointer& v) { bytes_int(v.data, v.value); }
  void content(const DataPortableService::Key& v) { bytes(v.data); }
  void content(const DataPortableService::CmShowElevation& v) { boolean(v.value); }

  void int_pair(int32_t a, int32_t b) {
    out_.push_back('[');
    sint(a);
    out_.push_back(',');
    sint(b);
    out_.push_back(']');
  }
  void bytes_int(const Bytes& b, int32_t n) {
    out_.push_back('[');
    bytes(b);
    out_.push_back(',');
    sint(n);
    out_.push_back(']');
  }

  // Records with a field table: an object of their fields in table order.
  template <typename R>
  requires HasFields<R>
  void content(const R& v) {
    out_.push_back('{');
    bool first = true;
    // The fold over the comma operator runs left to right, which gives the members in table order.
    // std::exchange hands out true once and false from then on, so only the first member goes
    // without a comma.
    std::apply([&](const auto&... f) { (member(f.name, v.*f.member, std::exchange(first, false)), ...); },
               Fields<R>::list);
    out_.push_back('}');
  }
  // Chooses the JSON form by the exact type of the member. The bool test must come before the
  // integer tests, since bool counts as an unsigned type and would otherwise be written as a
  // number. A new member type needs a branch here and in Reader::field_value.
  template <typename T>
  void member(std::string_view name, const T& value, bool first) {
    key(name, first);
    if constexpr (std::is_same_v<T, std::string>) {
      text(value);
    } else if constexpr (std::is_same_v<T, bool>) {
      boolean(value);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      bytes(value);
    } else if constexpr (std::is_same_v<T, std::vector<FS::FileEntry>>) {
      // Each file becomes a two-element array without member names, the form that
      // Reader::file_list expects.
      out_.push_back('[');
      for (size_t i = 0; i < value.size(); ++i) {
        if (i != 0) out_.push_back(',');
        out_.push_back('[');
        text(value[i].name);
        out_.push_back(',');
        uint(value[i].size);
        out_.push_back(']');
      }
      out_.push_back(']');
    } else if constexpr (std::is_signed_v<T>) {
      sint(value);
    } else {
      uint(value);
    }
  }

  std::string& out_;
};

// ---------------------------------------------------------------------------------------
// Reading

tl::unexpected<JsonError> length_error(size_t got, size_t want) {
  return json_error(JsonErrorKind::Length, "invalid length " + std::to_string(got) + ", expected " +
                                               std::to_string(want) + " elements");
}

tl::unexpected<JsonError> duplicate(std::string_view name) {
  return json_error(JsonErrorKind::DuplicateField, "duplicate field `" + std::string(name) + "`");
}

tl::unexpected<JsonError> missing(std::string_view name) {
  return json_error(JsonErrorKind::MissingField, "missing field `" + std::string(name) + "`");
}

// Integer of type T from an integer literal; fractions, exponents and huge literals are
// refused by kind, never rounded.
template <typename T, typename Src>
JsonStatus read_int(Src& src, T& out) {
  // The number arrives as one of three kinds: floating point, non-negative, or negative including
  // "-0". Each kind is checked against the range of T before the cast, so a value is refused and
  // not wrapped.
  JsonNumber n;
  QV_JSON_TRY(src.read_number(n));
  if (n.kind == JsonNumber::Kind::Float) {
    return json_error(JsonErrorKind::Type, "invalid type: floating point, expected an integer");
  }
  if (n.kind == JsonNumber::Kind::UInt) {
    // Compared as 64-bit unsigned, which can hold the maximum of every T used here. For a uint8_t,
    // 255 passes and 256 is refused.
    if (n.uint > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return json_error(JsonErrorKind::Value, "integer out of range");
    }
    out = static_cast<T>(n.uint);
    return {};
  }
  if constexpr (std::is_signed_v<T>) {
    // Only the lower bound needs a test, because a literal of this kind is never above zero. For
    // an int32_t, -2147483648 passes and -2147483649 is refused.
    if (n.sint < static_cast<int64_t>(std::numeric_limits<T>::min())) {
      return json_error(JsonErrorKind::Value, "integer out of range");
    }
    out = static_cast<T>(n.sint);
    return {};
  } else {
    if (n.sint != 0) return json_error(JsonErrorKind::Value, "negative integer, expected unsigned");
    out = 0;  // "-0"
    return {};
  }
}

template <typename Src>
JsonStatus read_bytes(Src& src, Bytes& out) {
  QV_JSON_TRY(src.begin_array());
  // Old bytes are dropped, then new ones are added as they are read. A failure halfway leaves
  // those read so far in out, so the content counts only when the status is good.
  out.clear();
  bool more = false;
  while (true) {
    QV_JSON_TRY(src.next_item(more));
    if (!more) return {};
    uint8_t b = 0;
    // Reading into a uint8_t makes read_int enforce the range 0 to 255 for each element.
    QV_JSON_TRY(read_int(src, b));
    out.push_back(b);
  }
}

// A byte array, or a string standing for its UTF-8 bytes.
template <typename Src>
JsonStatus read_bytes_or_text(Src& src, Bytes& out) {
  ValueKind kind;
  // Peeking does not consume the value, so read_bytes can still open the array itself when it is
  // not a string.
  QV_JSON_TRY(src.peek(kind));
  if (kind == ValueKind::String) {
    std::string s;
    QV_JSON_TRY(src.read_string(s));
    out.assign(s.begin(), s.end());
    return {};
  }
  return read_bytes(src, out);
}

// Tuples: begin, then one element() before each element, then end().
template <typename Src>
QV_JSON_INLINE JsonStatus element(Src& src, size_t index, size_t count) {
  bool more = false;
  QV_JSON_TRY(src.next_item(more));
  // The index equals the number of elements already read, which makes it the length to report. For
  // a pair, [5] fails at the second element with "invalid length 1, expected 2 elements".
  if (!more) return length_error(index, count);
  return {};
}

template <typename Src>
QV_JSON_INLINE JsonStatus tuple_end(Src& src, size_t count) {
  bool more = false;
  QV_JSON_TRY(src.next_item(more));
  // One surplus element is enough to refuse the array and the rest are not counted, so [1,2,3] and
  // [1,2,3,4] both report length 3 for a pair. The step is needed for a correct array too, as it
  // takes the closing bracket.
  if (more) return length_error(count + 1, count);
  return {};
}

template <typename Src, typename T, typename F>
QV_JSON_INLINE JsonStatus read_optional(Src& src, std::optional<T>& out, F&& read) {
  ValueKind kind;
  QV_JSON_TRY(src.peek(kind));
  if (kind == ValueKind::Null) {
    out.reset();
    return src.read_null();
  }
  // Starts from a fresh default and reads into it in place. If read fails, out is left holding a
  // partly filled value, which callers must discard along with the error.
  out.emplace();
  return read(*out);
}

template <typename Src>
JsonStatus read_text_pair(Src& src, std::pair<std::string, std::string>& out) {
  QV_JSON_TRY(src.begin_array());
  QV_JSON_TRY(element(src, 0, 2));
  QV_JSON_TRY(src.read_string(out.first));
  QV_JSON_TRY(element(src, 1, 2));
  QV_JSON_TRY(src.read_string(out.second));
  return tuple_end(src, 2);
}

// A strict record: an object only; members by exact name in any order; others skipped;
// no repeats; all present at the end.
template <typename Src, size_t N, typename F>
JsonStatus read_record(Src& src, std::string_view what,
                       const std::array<std::string_view, N>& fields, F&& read_field) {
  // Matches each key to its position in fields and hands that position to read_field, which must
  // consume exactly one value. The position is the only link between name and member, so the
  // callback has to follow the order of the array.
  ValueKind kind;
  QV_JSON_TRY(src.peek(kind));
  if (kind != ValueKind::Object) {
    return json_error(JsonErrorKind::Type, "invalid type, expected " + std::string(what));
  }
  QV_JSON_TRY(src.begin_object());
  std::array<bool, N> seen{};
  std::string_view key;
  // The key is a view whose characters may lie in scratch, so scratch must live as long as the key
  // is in use. The next call may overwrite it.
  std::string scratch;
  bool more = false;
  while (true) {
    QV_JSON_TRY(src.next_key_view(more, key, scratch));
    if (!more) break;
    // N stands for "not a known field". With the fields name and enabled, the key "enabled" gives
    // 1 and "extra" keeps 2.
    size_t idx = N;
    for (size_t i = 0; i < N; ++i) {
      if (fields[i] == key) idx = i;
    }
    if (idx == N) {
      // The value of an unknown member still has to be consumed, otherwise the next step would
      // find it where a key should be.
      QV_JSON_TRY(src.skip_value());
      continue;
    }
    // Checked before the value is read, so a repeated member cannot overwrite the first one.
    if (seen[idx]) return duplicate(fields[idx]);
    seen[idx] = true;
    QV_JSON_TRY(read_field(idx));
  }
  // Reports the first absent field in table order, whatever the order of the members in the input.
  for (size_t i = 0; i < N; ++i) {
    if (!seen[i]) return missing(fields[i]);
  }
  return {};
}

// Accepts null, or an empty object when the value was held before its tag was known.
template <typename Src>
JsonStatus read_unit(Src& src) {
  ValueKind kind;
  QV_JSON_TRY(src.peek(kind));
  // Only a held value may use the empty object. Read directly, {} goes on to read_null like every
  // other value.
  if (kind == ValueKind::Object && src.buffered()) {
    QV_JSON_TRY(src.begin_object());
    bool more = false;
    std::string_view key;
    std::string scratch;
    // Asking for a key does two things here: it shows that the object is empty and it moves past
    // the closing brace.
    QV_JSON_TRY(src.next_key_view(more, key, scratch));
    if (more) return json_error(JsonErrorKind::Type, "invalid type: map, expected unit");
    return {};
  }
  return src.read_null();
}

// The end of a one-member object.
template <typename Src>
JsonStatus single_member_end(Src& src) {
  bool more = false;
  std::string_view key;
  std::string scratch;
  QV_JSON_TRY(src.next_key_view(more, key, scratch));
  if (more) return json_error(JsonErrorKind::Type, "invalid type: map, expected a single member");
  return {};
}

// The head of a name-or-object value: a JSON string naming an entry of names, or an object
// whose first key names it. With in_object true the caller reads the member's value and
// then calls single_member_end.
template <typename Src>
QV_JSON_INLINE JsonStatus read_variant_name(Src& src, Names names, std::string_view what, size_t& idx,
                             bool& in_object) {
  // "Return" gives index 27 with in_object false, and the value is finished. {"Raw":30} gives
  // index 81 with in_object true, and the source then stands before the 30. A caller that ignores
  // in_object would leave the rest of the object unread.
  ValueKind kind;
  QV_JSON_TRY(src.peek(kind));
  std::string_view name;
  std::string scratch;
  if (kind == ValueKind::String) {
    in_object = false;
    QV_JSON_TRY(src.read_string_view(name, scratch));
  } else if (kind == ValueKind::Object) {
    in_object = true;
    QV_JSON_TRY(src.begin_object());
    bool more = false;
    QV_JSON_TRY(src.next_key_view(more, name, scratch));
    if (!more) {
      return json_error(JsonErrorKind::Type,
                        "invalid type: empty map, expected " + std::string(what));
    }
  } else {
    return json_error(JsonErrorKind::Type, "invalid type, expected " + std::string(what));
  }
  // The name may point into the local scratch, so it is resolved to an index before this function
  // returns.
  return lookup(names, name, idx);
}

// The tag of an adjacently tagged value in object form: a name, or {"Name":null}.
template <typename Src>
QV_JSON_INLINE JsonStatus read_tag_object_form(Src& src, Names names, size_t& idx) {
  // Both "Left" and {"Left":null} give index 0. In the object form the null and the closing brace
  // must be consumed here, so that the source stands after the complete tag in either case.
  bool in_object = false;
  QV_JSON_TRY(read_variant_name(src, names, "variant identifier", idx, in_object));
  if (!in_object) return {};
  QV_JSON_TRY(read_unit(src));
  return single_member_end(src);
}

// The tag in array form: a name; inside a held value also the variant index.
template <typename Src>
JsonStatus read_tag_array_form(Src& src, Names names, size_t& idx) {
  ValueKind kind;
  QV_JSON_TRY(src.peek(kind));
  // A number taken straight from the text does not get in here; it reaches the string check below
  // and is refused. Inside a held value, 2 selects the third name.
  if (kind == ValueKind::Number && src.buffered()) {
    JsonNumber n;
    QV_JSON_TRY(src.read_number(n));
    if (n.kind != JsonNumber::Kind::UInt) {
      return json_error(JsonErrorKind::Type, "invalid type, expected variant index");
    }
    // The index goes on to emplace_index, which ignores values out of range, so it must be bounded
    // here.
    if (n.uint >= names.size()) {
      return json_error(JsonErrorKind::Value, "invalid value: variant index " +
                                                  std::to_string(n.uint) + ", expected 0 to " +
                                                  std::to_string(names.size() - 1));
    }
    idx = static_cast<size_t>(n.uint);
    return {};
  }
  if (kind != ValueKind::String) {
    return json_error(JsonErrorKind::Type, "invalid type, expected variant identifier");
  }
  std::string_view name;
  std::string scratch;
  QV_JSON_TRY(src.read_string_view(name, scratch));
  return lookup(names, name, idx);
}

template <typename Src>
class Reader {
 public:
  // An adjacently tagged value: object form with "t" and "c" in either order (a content
  // before its tag is held and read from the held copy), or the array [tag, content].
  template <typename V>
  static JsonStatus tagged(Src& src, Names names, std::string_view what, V& out) {
    ValueKind kind;
    QV_JSON_TRY(src.peek(kind));
    bool more = false;
    if (kind == ValueKind::Array) {
      QV_JSON_TRY(src.begin_array());
      QV_JSON_TRY(element(src, 0, 2));
      size_t idx = 0;
      QV_JSON_TRY(read_tag_array_form(src, names, idx));
      // The array form requires its second element for every variant. An empty alternative needs
      // ["Refresh",null], and an optional content cannot be left out as it can in the object form.
      QV_JSON_TRY(element(src, 1, 2));
      // The alternative must be in place before the content is read, because alternative picks its
      // overload by what out holds at that moment.
      emplace_index(out, idx);
      QV_JSON_TRY(alternative(src, out));
      return tuple_end(src, 2);
    }
    if (kind != ValueKind::Object) {
      return json_error(JsonErrorKind::Type, "invalid type, expected " + std::string(what));
    }
    QV_JSON_TRY(src.begin_object());
    // No value means that "t" has not been seen yet. The loop uses this to choose between reading
    // a content at once and holding it, and to catch a second tag.
    std::optional<size_t> tag;
    // A content before its tag: from text, the checked span read again once the tag is
    // known; from a tree (fs_from_content), the subtree.
    JsonTextReader* text = nullptr;
    // The source type settles this at compile time for plain text. Behind the JsonSource interface
    // the cast finds out at run time, and a tree reader gives null, so its content is held as a
    // JsonValue.
    if constexpr (std::is_same_v<Src, JsonTextReader>) {
      text = &src;
    } else {
      text = dynamic_cast<JsonTextReader*>(&src);
    }
    std::optional<std::string_view> held_text;
    size_t held_depth = 0;
    std::unique_ptr<JsonValue> held;  // only from a tree, so not in the way of text
    bool have_content = false;
    std::string_view key;
    std::string scratch;
    while (true) {
      QV_JSON_TRY(src.next_key_view(more, key, scratch));
      if (!more) break;
      if (key == "t") {
        if (tag) return duplicate("t");
        size_t idx = 0;
        QV_JSON_TRY(read_tag_object_form(src, names, idx));
        tag = idx;
        if (held_text) {
          emplace_index(out, idx);
          // For {"c":[3,4],"t":"MoveTo"} the span [3,4] was kept, and it is decoded now that the
          // tag is known. The new reader goes on from the nesting depth of the span and is marked
          // as held, which is what the buffered() checks ask about.
          JsonTextReader again(*held_text, held_depth, /*held=*/true);
          QV_JSON_TRY(Reader<JsonTextReader>::alternative(again, out));
          held_text.reset();
          have_content = true;
        } else if (held) {
          emplace_index(out, idx);
          JsonTreeReader tree(*held);
          // Goes through the JsonSource instantiation because the held tree is read by a
          // JsonTreeReader and not by the type of src.
          QV_JSON_TRY(Reader<JsonSource>::alternative(tree, out));
          held.reset();
          have_content = true;
        }
      } else if (key == "c") {
        // Content can have been seen in three ways: already decoded, held as a tree or held as
        // text. All three must be tested to catch a repeat before and after the tag.
        if (have_content || held || held_text) return duplicate("c");
        if (tag) {
          emplace_index(out, *tag);
          QV_JSON_TRY(alternative(src, out));
          have_content = true;
        } else if (text != nullptr) {
          held_text.emplace();
          // Moves past the value while keeping a view of its text. The message bytes must
          // therefore stay in place until the tag arrives.
          QV_JSON_TRY(text->take_text(*held_text, held_depth));
        } else {
          held = std::make_unique<JsonValue>();
          QV_JSON_TRY(src.take_value(*held));
        }
      } else {
        QV_JSON_TRY(src.skip_value());
      }
    }
    // A held content without a tag ends here as well: there is nothing to say which type it is.
    if (!tag) return missing("t");
    if (!have_content) {
      // With no content the default alternative stands, but only where that is a complete value.
      // {"t":"Refresh"} and {"t":"SystemInfo"} pass, while {"t":"MoveTo"} is refused for its
      // missing "c".
      emplace_index(out, *tag);
      const bool may_miss = std::visit(
          [](const auto& alt) {
            using T = std::decay_t<decltype(alt)>;
            return kNoContent<T> || kOptionalContent<T>;
          },
          out);
      if (!may_miss) return missing("c");
    }
    return {};
  }

  // Reads the content of the alternative `out` holds; no content takes only null.
  template <typename V>
  static JsonStatus alternative(Src& src, V& out) {
    // Overload resolution on the held type selects the content function. For a nested variant that
    // function calls tagged again with its own names, so the depth of the calls follows the depth
    // of the message.
    return std::visit(
        [&](auto& alt) -> JsonStatus {
          if constexpr (kNoContent<std::decay_t<decltype(alt)>>) {
            return src.read_null();
          } else {
            return content(src, alt);
          }
        },
        out);
  }

  static JsonStatus input_key(Src& src, InputKey& out) {
    size_t idx = 0;
    bool in_object = false;
    QV_JSON_TRY(read_variant_name(src, kKeyNames, "enum InputKey", idx, in_object));
    // The position in kKeyNames is cast straight to the enum, which relies on the two having the
    // same order.
    const auto k = static_cast<InputKeyKind>(idx);
    if (!in_object) {
      // These two kinds mean nothing without their character or code, so the bare name is refused.
      if (k == InputKeyKind::Layout || k == InputKeyKind::Raw) {
        return json_error(JsonErrorKind::Type,
                          "invalid type: unit variant, expected newtype variant");
      }
      out = InputKey::named(k);
      return {};
    }
    if (k == InputKeyKind::Layout) {
      std::string s;
      QV_JSON_TRY(src.read_string(s));
      char32_t ch = 0;
      // The string must hold exactly one character: {"Layout":"a"} is taken, "" and "ab" are not.
      if (!single_char(s, ch)) {
        return json_error(JsonErrorKind::Value, "invalid value: string, expected a character");
      }
      out = InputKey::layout_char(ch);
    } else if (k == InputKeyKind::Raw) {
      // The width of the variable sets the accepted range, 0 to 65535.
      uint16_t code = 0;
      QV_JSON_TRY(read_int(src, code));
      out = InputKey::raw_code(code);
    } else {
      // An ordinary key may also come as an object with a null, so {"Alt":null} equals "Alt".
      QV_JSON_TRY(read_unit(src));
      out = InputKey::named(k);
    }
    // Shared by all three object forms: it takes the closing brace and refuses a second member.
    return single_member_end(src);
  }

  // Same forms as a variant tag: the name, or a one-member object naming it with a null.
  static JsonStatus mouse_button(Src& src, InputMouseButton& out) {
    size_t idx = 0;
    QV_JSON_TRY(read_tag_object_form(src, kMouseButtonNames, idx));
    out = static_cast<InputMouseButton>(idx);
    return {};
  }

  static JsonStatus int_pair(Src& src, int32_t& a, int32_t& b) {
    QV_JSON_TRY(src.begin_array());
    QV_JSON_TRY(element(src, 0, 2));
    QV_JSON_TRY(read_int(src, a));
    QV_JSON_TRY(element(src, 1, 2));
    QV_JSON_TRY(read_int(src, b));
    return tuple_end(src, 2);
  }

  static JsonStatus bytes_int(Src& src, Bytes& data, int32_t& n) {
    QV_JSON_TRY(src.begin_array());
    QV_JSON_TRY(element(src, 0, 2));
    QV_JSON_TRY(read_bytes(src, data));
    QV_JSON_TRY(element(src, 1, 2));
    QV_JSON_TRY(read_int(src, n));
    return tuple_end(src, 2);
  }

  // Data contents.
  static JsonStatus content(Src& src, Data::ChatMessage& v) {
    static constexpr std::array<std::string_view, 1> kFields = {"text"};
    return read_record(src, "struct variant Data::ChatMessage", kFields,
                       [&](size_t) { return src.read_string(v.text); });
  }
  static JsonStatus content(Src& src, Data::SwitchPermission& v) {
    static constexpr std::array<std::string_view, 2> kFields = {"name", "enabled"};
    return read_record(src, "struct variant Data::SwitchPermission", kFields,
                       [&](size_t i) -> JsonStatus {
                         // The position follows kFields, so 0 is the name and 1 the flag. Swapping
                         // the array entries without this line would read each value into the
                         // wrong member.
                         return i == 0 ? src.read_string(v.name) : src.read_bool(v.enabled);
                       });
  }
  static JsonStatus content(Src& src, Data::SystemInfo& v) {
    return read_optional(src, v.value, [&](std::string& s) { return src.read_string(s); });
  }
  static JsonStatus content(Src& src, Data::ClickTime& v) { return read_int(src, v.value); }
  static JsonStatus content(Src& src, Data::MouseMoveTime& v) {
    return read_int(src, v.value);
  }
  static JsonStatus content(Src& src, Data::UserSid& v) {
    // The parameter type of the callback sets the range that read_int checks. A negative id or one
    // above 4294967295 is refused.
    return read_optional(src, v.value, [&](uint32_t& n) { return read_int(src, n); });
  }
  static JsonStatus content(Src& src, Data::OnlineStatus& v) {
    return read_optional(src, v.value, [&](std::pair<int64_t, bool>& p) -> JsonStatus {
      QV_JSON_TRY(src.begin_array());
      QV_JSON_TRY(element(src, 0, 2));
      QV_JSON_TRY(read_int(src, p.first));
      QV_JSON_TRY(element(src, 1, 2));
      QV_JSON_TRY(src.read_bool(p.second));
      return tuple_end(src, 2);
    });
  }
  static JsonStatus content(Src& src, Data::Config& v) {
    QV_JSON_TRY(src.begin_array());
    QV_JSON_TRY(element(src, 0, 2));
    QV_JSON_TRY(src.read_string(v.name));
    QV_JSON_TRY(element(src, 1, 2));
    QV_JSON_TRY(read_optional(src, v.value, [&](std::string& s) { return src.read_string(s); }));
    return tuple_end(src, 2);
  }
  static JsonStatus content(Src& src, Data::Options& v) {
    return read_optional(src, v.value, [&](OptionMap& m) -> JsonStatus {
      // Every value has to be a string; a number or a nested object ends the read with an error.
      // The map is freshly emplaced by read_optional, so no earlier options are mixed in.
      QV_JSON_TRY(src.begin_object());
      bool more = false;
      std::string key;
      while (true) {
        QV_JSON_TRY(src.next_key(more, key));
        if (!more) return {};
        std::string value;
        QV_JSON_TRY(src.read_string(value));
        m.insert_or_assign(key, std::move(value));  // a repeated key: the later wins
      }
    });
  }
  static JsonStatus content(Src& src, Data::NatType& v) {
    return read_optional(src, v.value, [&](int32_t& n) { return read_int(src, n); });
  }
  static JsonStatus content(Src& src, Data::ConfirmedKey& v) {
    return read_optional(src, v.value, [&](std::pair<Bytes, Bytes>& p) -> JsonStatus {
      QV_JSON_TRY(src.begin_array());
      QV_JSON_TRY(element(src, 0, 2));
      QV_JSON_TRY(read_bytes(src, p.first));
      QV_JSON_TRY(element(src, 1, 2));
      QV_JSON_TRY(read_bytes(src, p.second));
      return tuple_end(src, 2);
    });
  }
  static JsonStatus content(Src& src, Data::RawMessage& v) {
    return read_bytes(src, v.value);
  }
  static JsonStatus content(Src& src, Data::Socks& v) {
    auto socks = socks5_server_from_json(src);
    // Tests whether parsing succeeded, not whether there is a server. An absent server is a
    // success that carries an empty optional.
    if (!socks) return tl::unexpected(std::move(socks.error()));
    v.value = std::move(*socks);
    return {};
  }
  static JsonStatus content(Src& src, Data::FS& v) {
    return tagged(src, kFsNames, "adjacently tagged enum FS", v.value.value);
  }
  static JsonStatus content(Src& src, Data::SyncConfig& v) {
    ValueKind kind;
    QV_JSON_TRY(src.peek(kind));
    // Null is dealt with here because the call below yields the pair itself and has no way to say
    // "absent".
    if (kind == ValueKind::Null) {
      v.value.reset();
      return src.read_null();
    }
    auto pair = sync_config_from_json(src);
    if (!pair) return tl::unexpected(std::move(pair.error()));
    v.value = std::move(*pair);
    return {};
  }
  static JsonStatus content(Src& src, Data::ClipboardFileEnabled& v) {
    return src.read_bool(v.value);
  }
  static JsonStatus content(Src& src, Data::PrivacyModeState& v) {
    QV_JSON_TRY(src.begin_array());
    QV_JSON_TRY(element(src, 0, 3));
    QV_JSON_TRY(read_int(src, v.conn_id));
    QV_JSON_TRY(element(src, 1, 3));
    PrivacyModeStateVariant state;
    // Read through the variant of empty alternatives, so the state accepts the same object and
    // array forms as any other tagged value. The resulting index is then cast back to the enum.
    QV_JSON_TRY(
        tagged(src, kPrivacyModeStateNames, "adjacently tagged enum PrivacyModeState", state));
    v.state = static_cast<ipc::PrivacyModeState>(state.index());
    QV_JSON_TRY(element(src, 2, 3));
    QV_JSON_TRY(src.read_string(v.impl_key));
    return tuple_end(src, 3);
  }
  static JsonStatus content(Src& src, Data::Keyboard& v) {
    return tagged(src, kKeyboardNames, "adjacently tagged enum DataKeyboard", v.value.value);
  }
  static JsonStatus content(Src& src, Data::KeyboardResponse& v) {
    return tagged(src, kKeyboardResponseNames, "adjacently tagged enum DataKeyboardResponse",
                  v.value.value);
  }
  static JsonStatus content(Src& src, Data::Mouse& v) {
    return tagged(src, kMouseNames, "adjacently tagged enum DataMouse", v.value.value);
  }
  static JsonStatus content(Src& src, Data::Control& v) {
    return tagged(src, kControlNames, "adjacently tagged enum DataControl", v.value.value);
  }
  static JsonStatus content(Src& src, Data::Theme& v) { return src.read_string(v.value); }
  static JsonStatus content(Src& src, Data::Language& v) { return src.read_string(v.value); }
  static JsonStatus content(Src& src, Data::DataPortableService& v) {
    return tagged(src, kPortableServiceNames, "adjacently tagged enum DataPortableService",
                  v.value.value);
  }
  static JsonStatus content(Src& src, Data::SwitchSidesRequest& v) {
    return src.read_string(v.value);
  }
  static JsonStatus content(Src& src, Data::UrlLink& v) { return src.read_string(v.value); }
  static JsonStatus content(Src& src, Data::VoiceCallResponse& v) {
    return src.read_bool(v.value);
  }
  static JsonStatus content(Src& src, Data::CloseVoiceCall& v) {
    return src.read_string(v.value);
  }
  static JsonStatus content(Src& src, Data::FileTransferLog& v) {
    return read_text_pair(src, v.value);
  }
  static JsonStatus content(Src& src, Data::CmErr& v) { return src.read_string(v.value); }
  static JsonStatus content(Src& src, Data::VideoConnCount& v) {
    return read_optional(src, v.value, [&](uint64_t& n) { return read_int(src, n); });
  }
  static JsonStatus content(Src& src, Data::WaylandScreencastRestoreToken& v) {
    return read_text_pair(src, v.value);
  }
  static JsonStatus content(Src& src, Data::HwCodecConfig& v) {
    return read_optional(src, v.value, [&](std::string& s) { return src.read_string(s); });
  }
  static JsonStatus content(Src& src, Data::RemoveTrustedDevices& v) {
    QV_JSON_TRY(src.begin_array());
    v.value.clear();
    bool more = false;
    while (true) {
      QV_JSON_TRY(src.next_item(more));
      if (!more) return {};
      // The element is added first and filled in place. Nothing else grows the vector during that
      // read, so the reference from back() stays valid.
      v.value.emplace_back();
      QV_JSON_TRY(read_bytes_or_text(src, v.value.back()));
    }
  }
  static JsonStatus content(Src& src, Data::InstallOption& v) {
    return read_optional(src, v.value, [&](std::pair<std::string, std::string>& p) {
      return read_text_pair(src, p);
    });
  }
  static JsonStatus content(Src& src, Data::ControllingSessionCount& v) {
    return read_int(src, v.value);
  }
  static JsonStatus content(Src& src, Data::SocksWs& v) {
    return read_optional(src, v.value,
                         [&](std::pair<std::optional<Socks5Server>, std::string>& p) -> JsonStatus {
                           QV_JSON_TRY(src.begin_array());
                           QV_JSON_TRY(element(src, 0, 2));
                           auto socks = socks5_server_from_json(src);
                           if (!socks) return tl::unexpected(std::move(socks.error()));
                           p.first = std::move(*socks);
                           QV_JSON_TRY(element(src, 1, 2));
                           QV_JSON_TRY(src.read_string(p.second));
                           return tuple_end(src, 2);
                         });
  }

  // Sub-enum contents.
  static JsonStatus content(Src& src, DataKeyboard::Sequence& v) {
    return src.read_string(v.text);
  }
  static JsonStatus content(Src& src, DataKeyboard::KeyDown& v) {
    return input_key(src, v.key);
  }
  static JsonStatus content(Src& src, DataKeyboard::KeyUp& v) {
    return input_key(src, v.key);
  }
  static JsonStatus content(Src& src, DataKeyboard::KeyClick& v) {
    return input_key(src, v.key);
  }
  static JsonStatus content(Src& src, DataKeyboard::GetKeyState& v) {
    return input_key(src, v.key);
  }
  static JsonStatus content(Src& src, DataKeyboardResponse::GetKeyState& v) {
    return src.read_bool(v.state);
  }
  static JsonStatus content(Src& src, DataMouse::MoveTo& v) {
    return int_pair(src, v.x, v.y);
  }
  static JsonStatus content(Src& src, DataMouse::MoveRelative& v) {
    return int_pair(src, v.x, v.y);
  }
  static JsonStatus content(Src& src, DataMouse::Down& v) {
    return mouse_button(src, v.button);
  }
  static JsonStatus content(Src& src, DataMouse::Up& v) {
    return mouse_button(src, v.button);
  }
  static JsonStatus content(Src& src, DataMouse::Click& v) {
    return mouse_button(src, v.button);
  }
  static JsonStatus content(Src& src, DataMouse::ScrollX& v) {
    return read_int(src, v.value);
  }
  static JsonStatus content(Src& src, DataMouse::ScrollY& v) {
    return read_int(src, v.value);
  }
  static JsonStatus content(Src& src, DataControl::Resolution& v) {
    static constexpr std::array<std::string_view, 4> kFields = {"minx", "maxx", "miny", "maxy"};
    return read_record(src, "struct variant DataControl::Resolution", kFields,
                       [&](size_t i) -> JsonStatus {
                         // The cases follow kFields. read_record passes only positions 0 to 3, so
                         // the default branch is the fourth field, maxy.
                         switch (i) {
                           case 0: return read_int(src, v.minx);
                           case 1: return read_int(src, v.maxx);
                           case 2: return read_int(src, v.miny);
                           default: return read_int(src, v.maxy);
                         }
                       });
  }
  static JsonStatus content(Src& src, DataPortableService::ConnCount& v) {
    return read_optional(src, v.value, [&](uint64_t& n) { return read_int(src, n); });
  }
  static JsonStatus content(Src& src, DataPortableService::Mouse& v) {
    return bytes_int(src, v.data, v.value);
  }
  static JsonStatus content(Src& src, DataPortableService::Pointer& v) {
    return bytes_int(src, v.data, v.value);
  }
  static JsonStatus content(Src& src, DataPortableService::Key& v) {
    return read_bytes(src, v.data);
  }
  static JsonStatus content(Src& src, DataPortableService::CmShowElevation& v) {
    return src.read_bool(v.value);
  }

  static JsonStatus file_list(Src& src, std::vector<FS::FileEntry>& out) {
    QV_JSON_TRY(src.begin_array());
    out.clear();
    bool more = false;
    while (true) {
      QV_JSON_TRY(src.next_item(more));
      if (!more) return {};
      // The reference is used only until the next round of the loop, before another emplace_back
      // could move the entries.
      FS::FileEntry& e = out.emplace_back();
      QV_JSON_TRY(src.begin_array());
      QV_JSON_TRY(element(src, 0, 2));
      QV_JSON_TRY(src.read_string(e.name));
      QV_JSON_TRY(element(src, 1, 2));
      QV_JSON_TRY(read_int(src, e.size));
      QV_JSON_TRY(tuple_end(src, 2));
    }
  }
  // Records with a field table: strict objects of their fields.
  template <typename R>
  requires HasFields<R>
  static JsonStatus content(Src& src, R& v) {
    constexpr size_t n = std::tuple_size_v<std::decay_t<decltype(Fields<R>::list)>>;
    // Built at compile time from the same table the writer uses. Its order is the table's, so the
    // position that read_record reports can be used directly by field_at.
    static constexpr auto kNames = std::apply(
        [](const auto&... f) { return std::array<std::string_view, n>{f.name...}; },
        Fields<R>::list);
    return read_record(src, Fields<R>::what, kNames, [&](size_t i) {
      return field_at(src, v, i, std::make_index_sequence<n>{});
    });
  }
  template <typename R, size_t... I>
  static JsonStatus field_at(Src& src, R& v, size_t i, std::index_sequence<I...>) {
    JsonStatus status;
    ((i == I ? (void)(status = field_value(src, std::get<I>(Fields<R>::list), v)) : (void)0), ...);
    return status;
  }
  template <typename F, typename R>
  static JsonStatus field_value(Src& src, const F& f, R& v) {
    auto& out = v.*f.member;
    using T = std::decay_t<decltype(out)>;
    // The form is tested before the type, because a Bytes member would otherwise match the plain
    // byte branch further down and refuse strings.
    if constexpr (std::is_same_v<typename F::Form, BytesOrText>) {
      return read_bytes_or_text(src, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return src.read_string(out);
    } else if constexpr (std::is_same_v<T, bool>) {
      return src.read_bool(out);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      return read_bytes(src, out);
    } else if constexpr (std::is_same_v<T, std::vector<FS::FileEntry>>) {
      return file_list(src, out);
    } else {
      // Whatever the branches above do not name is read as an integer with the range of its own
      // type. The bool branch has to come earlier, or true and false would be refused as not being
      // numbers.
      return read_int(src, out);
    }
  }

};

tl::expected<size_t, JsonError> tag_step(JsonSource& src, Names names, TagForm form) {
  size_t idx = 0;
  // Consumes the tag and nothing more. The returned index can go on to content_step, provided it
  // is used with the variant that belongs to these names.
  QV_JSON_TRY(form == TagForm::Object ? read_tag_object_form(src, names, idx)
                                      : read_tag_array_form(src, names, idx));
  return idx;
}

// Reads the content of alternative `index` of T's variant.
template <typename T>
tl::expected<T, JsonError> content_step(JsonSource& src, size_t index) {
  T out;
  // Without this check emplace_index would do nothing, and the content would be read as the
  // default alternative.
  if (index >= std::variant_size_v<decltype(out.value)>) {
    return json_error(JsonErrorKind::Value, "variant index out of range");
  }
  emplace_index(out.value, index);
  QV_JSON_TRY(Reader<JsonSource>::alternative(src, out.value));
  return out;
}

}  // namespace

// First half of a read in two steps: the index it returns is the one data_from_json_tagged
// expects. The caller moves the source from the tag to the content in between.
tl::expected<size_t, JsonError> data_variant_from_json(JsonSource& src) {
  size_t idx = 0;
  QV_JSON_TRY(read_tag_object_form(src, data_variant_names(), idx));
  return idx;
}

// The source must stand at the content value. An alternative without content still needs a null
// there.
tl::expected<Data, JsonError> data_from_json_tagged(JsonSource& src, size_t index) {
  return content_step<Data>(src, index);
}

tl::expected<size_t, JsonError> fs_tag_from_json(JsonSource& src, TagForm form) {
  return tag_step(src, kFsNames, form);
}

tl::expected<FS, JsonError> fs_from_json(JsonSource& src, size_t index) {
  return content_step<FS>(src, index);
}

tl::expected<FS, JsonError> fs_from_content(const JsonValue& value) {
  // The reader walks the given tree in place, so value must stay alive and unchanged during the
  // call. Seen through JsonSource it is not a text reader, which sends a content before its tag
  // down the subtree path in tagged.
  JsonTreeReader tree(value);
  FS out;
  QV_JSON_TRY(Reader<JsonSource>::tagged(tree, kFsNames, "adjacently tagged enum FS", out.value));
  return out;
}

tl::expected<size_t, JsonError> fs_tag_from_content(const JsonValue& value) {
  JsonTreeReader tree(value);
  // Uses the array form of a tag, so {"ReadDir":null} is refused here although the object form
  // would take it.
  return tag_step(tree, kFsNames, TagForm::Array);
}

tl::expected<FS, JsonError> fs_record_from_content(size_t index, const JsonValue& value) {
  JsonTreeReader tree(value);
  return content_step<FS>(tree, index);
}

tl::expected<PrivacyModeState, JsonError> privacy_mode_state_tag_from_json(JsonSource& src,
                                                                               TagForm form) {
  auto idx = tag_step(src, kPrivacyModeStateNames, form);
  if (!idx) return tl::unexpected(std::move(idx.error()));
  // The cast is in range because tag_step returns only positions within kPrivacyModeStateNames.
  return static_cast<PrivacyModeState>(*idx);
}

tl::expected<DataKeyboard, JsonError> data_keyboard_content_from_json(JsonSource& src,
                                                                          size_t index) {
  return content_step<DataKeyboard>(src, index);
}

tl::expected<size_t, JsonError> data_keyboard_response_tag_from_json(JsonSource& src,
                                                                         TagForm form) {
  return tag_step(src, kKeyboardResponseNames, form);
}

tl::expected<DataMouse, JsonError> data_mouse_content_from_json(JsonSource& src, size_t index) {
  return content_step<DataMouse>(src, index);
}

tl::expected<size_t, JsonError> data_control_tag_from_json(JsonSource& src, TagForm form) {
  return tag_step(src, kControlNames, form);
}

tl::expected<DataControl::Resolution, JsonError> resolution_from_json(JsonSource& src) {
  DataControl::Resolution out;
  // Reads the bare object of four numbers with no tag around it, by calling the content overload
  // directly.
  QV_JSON_TRY(Reader<JsonSource>::content(src, out));
  return out;
}

tl::expected<DataPortableService, JsonError> data_portable_service_content_from_json(
    JsonSource& src, size_t index) {
  return content_step<DataPortableService>(src, index);
}

tl::expected<InputKey, JsonError> key_from_json(JsonSource& src) {
  InputKey out;
  QV_JSON_TRY(Reader<JsonSource>::input_key(src, out));
  return out;
}

tl::expected<InputMouseButton, JsonError> mouse_button_from_json(JsonSource& src) {
  InputMouseButton out{};
  QV_JSON_TRY(Reader<JsonSource>::mouse_button(src, out));
  return out;
}

void serialize_key(std::string& out, const InputKey& key) {
  // Appends only the member, for example "c":"Return", without braces or a comma. The caller has
  // to supply both around it.
  out += "\"c\":";
  Writer(out).input_key(key);
}

void write_mouse_button_field(std::string& out, InputMouseButton button) {
  out += "\"c\":";
  Writer(out).mouse_button(button);
}

std::string serialize_data_json(const Data& data) {
  std::string out;
  // Room for a small message up front, which saves the repeated growth of a string built piece by
  // piece. Longer messages simply grow it.
  out.reserve(128);
  Writer(out).tagged(data_variant_names(), data.value);
  return out;
}

void append_data_json(std::string& out, const Data& data) {
  // Adds to the end of out and leaves what is there, so several messages or a prefix can share one
  // buffer.
  Writer(out).tagged(data_variant_names(), data.value);
}

namespace {

QV_JSON_INLINE JsonStatus read_data(std::string_view bytes, Data& data) {
  JsonTextReader reader(bytes);
  // tagged refuses anything but an object or an array, as "invalid type".
  QV_JSON_TRY(Reader<JsonTextReader>::tagged(reader, data_variant_names(),
                                             "adjacently tagged enum Data", data.value));
  // tagged stops after the end of its value and does not look at what follows, so the end of the
  // text has to be checked separately.
  return reader.finish();
}

}  // namespace

tl::expected<Data, JsonError> data_from_json(std::string_view bytes) {
  // Read in place, so that the message is not moved into the result.
  tl::expected<Data, JsonError> result;
  // A default-constructed expected holds a default Data, which is why result can be dereferenced
  // before anything has been read.
  JsonStatus status = read_data(bytes, *result);
  if (!status) {
    // A text read to its end was checked as it went; a refused one may be refused for
    // bytes not reached, and a payload that is not UTF-8 is refused as such.
    if (!zel_common::is_valid_utf8(bytes)) {
      status = json_error(JsonErrorKind::InvalidUtf8, "payload is not UTF-8");
    }
    // Assigning the error also throws away the partly filled Data, so a caller never receives half
    // a message.
    result = tl::unexpected(std::move(status.error()));
  }
  return result;
}

}  // namespace libquorvane::ipc
