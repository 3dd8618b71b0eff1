#include "libs/rezir/src/common/hwcodec_json.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>

#include "libs/zel_common/src/config/config_file.h"
#include "libs/zel_common/src/text/utf8.h"

namespace rezir::common::hwcodec {

namespace {

namespace json = zel_common::json;

// The field tables: the writer and the reader take the names from here.
enum ConfigField : size_t { kSignature, kRamEncode, kRamDecode, kConfigFieldCount };
// Indexed by ConfigField, so both must keep the same order. The order is also part of the accepted
// input: a record sent as an array is matched to fields by position.
constexpr std::array<std::string_view, kConfigFieldCount> kConfigFields = {
    "signature", "ram_encode", "ram_decode"};

// The order fixes three things at once: the index into kInfoFields, the key order that
// write_codec_info produces, and the position of each value when an entry comes as an array.
enum InfoField : size_t { kName, kFormat, kPriority, kHwdevice, kInfoFieldCount };
constexpr std::array<std::string_view, kInfoFieldCount> kInfoFields = {"name", "format",
                                                                       "priority", "hwdevice"};

// Position equals the enumerator's number, since read_enum casts the index back and
// codec_kind_name indexes by the number. VP9 is 3 and stands at index 3; a name inserted in the
// middle would silently shift the later ones.
constexpr std::array<std::string_view, 5> kCodecKindNames = {"H264", "H265", "VP8", "VP9", "AV1"};

// Indexed by the number of HwDeviceType in the same way, so a new device type needs its name at
// the index equal to its value.
constexpr std::array<std::string_view, 12> kHwDeviceNames = {
    "AV_HWDEVICE_TYPE_NONE",         "AV_HWDEVICE_TYPE_VDPAU",   "AV_HWDEVICE_TYPE_CUDA",
    "AV_HWDEVICE_TYPE_VAAPI",        "AV_HWDEVICE_TYPE_DXVA2",   "AV_HWDEVICE_TYPE_QSV",
    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA", "AV_HWDEVICE_TYPE_DRM",
    "AV_HWDEVICE_TYPE_OPENCL",       "AV_HWDEVICE_TYPE_MEDIACODEC", "AV_HWDEVICE_TYPE_VULKAN"};

template <size_t N>
constexpr size_t shortest(const std::array<std::string_view, N>& names) {
  size_t n = names[0].size();
  for (const auto name : names) n = std::min(n, name.size());
  return n;
}

// The shortest text of an entry that reads: the array form with an empty name, the shortest
// names and a one-digit priority, ["","VP8",0,"AV_HWDEVICE_TYPE_DRM"]. The object form and
// any white space only add to it.
constexpr size_t kShortestEntryText = std::string_view(R"(["","",0,""])").size() +
                                      shortest(kCodecKindNames) + shortest(kHwDeviceNames);
static_assert(kShortestEntryText == 35);

// Pieces of the pretty text and slices of a long name are about this long.
constexpr size_t kPieceBytes = 16 * 1024;

// Takes the pretty text as the writer makes it and hands it on in pieces, each of whole
// characters, so that it is never held whole.
class PieceWriter {
 public:
  explicit PieceWriter(const std::function<void(std::string_view)>& sink) : sink_(sink) {}

  json::JsonWriter& json() { return w_; }

  // A name as w_.string() writes it, in slices when it is long.
  void name(std::string_view text) {
    if (text.size() <= kPieceBytes) {
      w_.string(text);
      return;
    }
    w_.raw({});  // the separators before the value
    buf_ += '"';
    std::string slice;
    while (!text.empty()) {
      const size_t n = zel_common::utf8_prefix_length(text, kPieceBytes);
      assert(n > 0);
      slice.clear();
      json::write_json_string(slice, text.substr(0, n));
      buf_.append(slice, 1, slice.size() - 2);  // without its quotes
      flush();
      text.remove_prefix(n);
    }
    buf_ += '"';
  }

  void maybe_flush() {
    if (buf_.size() >= kPieceBytes) flush();
  }

  void flush() {
    if (buf_.empty()) return;
    sink_(buf_);
    buf_.clear();
  }

 private:
  const std::function<void(std::string_view)>& sink_;
  std::string buf_;
  json::JsonWriter w_{buf_, json::JsonWriter::Style::Pretty};
};

// With `pieces`, w is pieces->json() and the text leaves in pieces.
void write_codec_info(json::JsonWriter& w, const CodecInfo& info, PieceWriter* pieces) {
  w.begin_object();
  for (size_t f = 0; f < kInfoFieldCount; ++f) {
    w.key(kInfoFields[f]);
    switch (f) {
      case kName:
        if (pieces != nullptr) {
          pieces->name(info.name);
        } else {
          w.string(info.name);
        }
        break;
      case kFormat: w.string(codec_kind_name(info.format)); break;
      case kPriority: w.int_value(info.priority); break;
      case kHwdevice: w.string(hwdevice_type_name(info.hwdevice)); break;
    }
  }
  w.end_object();
}

void write_codec_info_list(json::JsonWriter& w, std::string_view key,
                           const std::vector<CodecInfo>& list, PieceWriter* pieces) {
  w.key(key);
  w.begin_array();
  for (const auto& info : list) {
    write_codec_info(w, info, pieces);
    if (pieces != nullptr) pieces->maybe_flush();
  }
  w.end_array();
}

void write_config(json::JsonWriter& w, const HwCodecConfig& config, PieceWriter* pieces) {
  w.begin_object();
  w.key(kConfigFields[kSignature]);
  w.uint_value(config.signature);
  write_codec_info_list(w, kConfigFields[kRamEncode], config.ram_encode, pieces);
  write_codec_info_list(w, kConfigFields[kRamDecode], config.ram_decode, pieces);
  w.end_object();
}

// ---- reader ----

using json::JsonError;
using json::JsonErrorKind;
using json::JsonSource;
using json::JsonStatus;
using json::ValueKind;
using json::json_error;

// The switch has no default, so a compiler can warn when a ValueKind is added; the line after it
// serves only values outside the enumeration.
const char* kind_text(ValueKind kind) {
  switch (kind) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return "a boolean";
    case ValueKind::Number: return "a number";
    case ValueKind::String: return "a string";
    case ValueKind::Array: return "an array";
    case ValueKind::Object: return "an object";
  }
  return "a value";
}

// Returns the bare unexpected, which converts to the result type of whichever reader calls it. A
// string where a u64 belongs gives "invalid type: a string, expected u64".
tl::unexpected<JsonError> type_error(ValueKind got, std::string_view expected) {
  return json_error(JsonErrorKind::Type,
                    std::string("invalid type: ") + kind_text(got) + ", expected " +
                        std::string(expected));
}

// Passes over one value, opening its containers through the reader so that its depth
// limit holds for skipped values too; iterative, so any depth costs heap, not stack.
JsonStatus skip_bounded(JsonSource& src) {
  // The stack of containers still open. For [1,{"a":2}] it grows to Array, then Array and Object,
  // and the skip ends when both have been popped; a plain scalar leaves it empty and returns after
  // one step.
  std::vector<ValueKind> open;
  std::string key;
  while (true) {
    ValueKind kind;
    QV_JSON_TRY(src.peek(kind));
    if (kind == ValueKind::Array) {
      QV_JSON_TRY(src.begin_array());
      open.push_back(kind);
    } else if (kind == ValueKind::Object) {
      QV_JSON_TRY(src.begin_object());
      open.push_back(kind);
    } else {
      QV_JSON_TRY(src.skip_value());
    }
    // Close containers until one has a further element.
    while (!open.empty()) {
      // An empty container reports no further element at once and is popped in the same pass.
      // After an object key the loop breaks out with the reader standing before that key's value.
      bool more = false;
      if (open.back() == ValueKind::Array) {
        QV_JSON_TRY(src.next_item(more));
      } else {
        QV_JSON_TRY(src.next_key(more, key));
      }
      if (more) break;
      open.pop_back();
    }
    if (open.empty()) return {};
  }
}

// The elements left in an array after `read` were counted; skips them and gives the total.
tl::expected<size_t, JsonError> count_rest(JsonSource& src, size_t read) {
  // Must be entered when next_item has just reported one more element that is still unread, hence
  // the increment before the first skip. For an array of 6 with 4 read, n goes 4, 5, 6 and 6 is
  // returned.
  size_t n = read;
  bool more = true;
  while (more) {
    ++n;
    QV_JSON_TRY(skip_bounded(src));
    QV_JSON_TRY(src.next_item(more));
  }
  return n;
}

template <size_t N>
std::string list_names(const std::array<std::string_view, N>& names) {
  std::string out;
  for (size_t i = 0; i < N; ++i) {
    if (i != 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// A name of the list, as a string or as the only key of an object whose value is null.
template <typename Enum, size_t N>
JsonStatus read_enum(JsonSource& src, const std::array<std::string_view, N>& names,
                     std::string_view what, Enum& out) {
  ValueKind kind;
  QV_JSON_TRY(src.peek(kind));
  // A view of the text where it can be, so that a name too long for a string's own room
  // costs no allocation per entry.
  std::string scratch;
  std::string_view name;
  if (kind == ValueKind::String) {
    QV_JSON_TRY(src.read_string_view(name, scratch));
  } else if (kind == ValueKind::Object) {
    QV_JSON_TRY(src.begin_object());
    bool more = false;
    QV_JSON_TRY(src.next_key(more, scratch));
    name = scratch;
    if (!more) {
      return json_error(JsonErrorKind::Type,
                        "invalid type: an empty object, expected " + std::string(what));
    }
    ValueKind value;
    QV_JSON_TRY(src.peek(value));
    if (value != ValueKind::Null) return type_error(value, "unit");
    QV_JSON_TRY(src.read_null());
    std::string extra;
    QV_JSON_TRY(src.next_key(more, extra));
    if (more) {
      return json_error(JsonErrorKind::Type,
                        "invalid type: an object of several members, expected " +
                            std::string(what));
    }
  } else {
    return type_error(kind, what);
  }
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) {
      out = static_cast<Enum>(i);
      return {};
    }
  }
  return json_error(JsonErrorKind::UnknownVariant, "unknown variant `" + std::string(name) +
                                                       "`, expected one of " + list_names(names));
}

// Peeks first so that a value of another kind gets a type error naming what was found. Numbers the
// reader classes as Int or Float are refused, and out is written only on success.
JsonStatus read_u64(JsonSource& src, uint64_t& out) {
  json::JsonNumber n;
  ValueKind kind;
  QV_JSON_TRY(src.peek(kind));
  if (kind != ValueKind::Number) return type_error(kind, "u64");
  QV_JSON_TRY(src.read_number(n));
  switch (n.kind) {
    case json::JsonNumber::Kind::UInt: out = n.uint; return {};
    case json::JsonNumber::Kind::Int:
      return json_error(JsonErrorKind::Value,
                        "invalid value: integer `" + std::to_string(n.sint) + "`, expected u64");
    case json::JsonNumber::Kind::Float: break;
  }
  return json_error(JsonErrorKind::Type, "invalid type: floating point, expected u64");
}

// Narrows from 64 bits with the range checked before the cast: 2147483647 passes, 2147483648 is an
// invalid value.
JsonStatus read_i32(JsonSource& src, int32_t& out) {
  json::JsonNumber n;
  ValueKind kind;
  QV_JSON_TRY(src.peek(kind));
  if (kind != ValueKind::Number) return type_error(kind, "i32");
  QV_JSON_TRY(src.read_number(n));
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  switch (n.kind) {
    case json::JsonNumber::Kind::UInt:
      if (n.uint <= static_cast<uint64_t>(kMax)) {
        out = static_cast<int32_t>(n.uint);
        return {};
      }
      return json_error(JsonErrorKind::Value,
                        "invalid value: integer `" + std::to_string(n.uint) + "`, expected i32");
    case json::JsonNumber::Kind::Int:
      // Only the lower bound is tested, which relies on the reader reporting non-negative integers
      // as UInt, handled above. -2147483648 is still accepted.
      if (n.sint >= kMin) {
        out = static_cast<int32_t>(n.sint);
        return {};
      }
      return json_error(JsonErrorKind::Value,
                        "invalid value: integer `" + std::to_string(n.sint) + "`, expected i32");
    case json::JsonNumber::Kind::Float: break;
  }
  return json_error(JsonErrorKind::Type, "invalid type: floating point, expected i32");
}

tl::unexpected<JsonError> duplicate_field(std::string_view name) {
  return json_error(JsonErrorKind::DuplicateField, "duplicate field `" + std::string(name) + "`");
}

// A linear search, cheap for tables of three or four names; nullopt marks an unknown key, which
// the callers skip.
template <size_t N>
std::optional<size_t> field_index(const std::array<std::string_view, N>& names,
                                  std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == key) return i;
  }
  return std::nullopt;
}

JsonStatus read_info_field(JsonSource& src, size_t field, CodecInfo& info) {
  switch (field) {
    case kName: {
      ValueKind kind;
      QV_JSON_TRY(src.peek(kind));
      if (kind != ValueKind::String) return type_error(kind, "a string");
      return src.read_string(info.name);
    }
    case kFormat: return read_enum(src, kCodecKindNames, "enum CodecKind", info.format);
    case kPriority: return read_i32(src, info.priority);
    case kHwdevice: return read_enum(src, kHwDeviceNames, "enum HwDeviceType", info.hwdevice);
  }
  return {};
}

// Stricter than read_config: all four fields are required in both forms. An entry is either an
// array in the order of kInfoFields, such as ["a","VP9",-3,"AV_HWDEVICE_TYPE_NONE"], or an object
// with its keys in any order.
JsonStatus read_codec_info(JsonSource& src, CodecInfo& info) {
  constexpr std::string_view kWhat = "struct CodecInfo";
  ValueKind kind;
  QV_JSON_TRY(src.peek(kind));
  bool more = false;
  if (kind == ValueKind::Array) {
    QV_JSON_TRY(src.begin_array());
    for (size_t f = 0; f < kInfoFieldCount; ++f) {
      QV_JSON_TRY(src.next_item(more));
      if (!more) {
        // f equals the number of elements already read, so an array of two entries reports length
        // 2.
        return json_error(JsonErrorKind::Length, "invalid length " + std::to_string(f) +
                                                     ", expected struct CodecInfo with 4 elements");
      }
      QV_JSON_TRY(read_info_field(src, f, info));
    }
    QV_JSON_TRY(src.next_item(more));
    if (!more) return {};
    auto total = count_rest(src, kInfoFieldCount);
    if (!total) return tl::unexpected(std::move(total.error()));
    return json_error(JsonErrorKind::Length, "invalid length " + std::to_string(*total) +
                                                 ", expected struct CodecInfo with 4 elements");
  }
  if (kind != ValueKind::Object) return type_error(kind, kWhat);
  QV_JSON_TRY(src.begin_object());
  std::array<bool, kInfoFieldCount> seen{};
  std::string key;
  while (true) {
    QV_JSON_TRY(src.next_key(more, key));
    if (!more) break;
    const auto f = field_index(kInfoFields, key);
    if (!f) {
      QV_JSON_TRY(skip_bounded(src));  // mc_name among them
      continue;
    }
    // Tested before the second value is read, so a repeated key fails whatever its value is.
    // Unknown keys are not tracked and may repeat.
    if (seen[*f]) return duplicate_field(key);
    seen[*f] = true;
    QV_JSON_TRY(read_info_field(src, *f, info));
  }
  // Reports the first missing field in table order, not in the order of the text.
  for (size_t f = 0; f < kInfoFieldCount; ++f) {
    if (!seen[f]) {
      return json_error(JsonErrorKind::MissingField,
                        "missing field `" + std::string(kInfoFields[f]) + "`");
    }
  }
  return {};
}

JsonStatus read_codec_infos(JsonSource& src, std::vector<CodecInfo>& out) {
  ValueKind kind;
  QV_JSON_TRY(src.peek(kind));
  if (kind != ValueKind::Array) return type_error(kind, "a sequence");
  // The list takes its room at once: grown by doubling, it would leave every smaller copy
  // with the allocator, which may keep them resident. The count is taken only when the text
  // can hold that many entries, so that a list of small values reserves nothing.
  out.clear();
  if (const auto extent = src.array_extent();
      extent && extent->items <= extent->text_bytes / kShortestEntryText) {
    out.reserve(extent->items);
  }
  QV_JSON_TRY(src.begin_array());
  while (true) {
    bool more = false;
    QV_JSON_TRY(src.next_item(more));
    if (!more) return {};
    out.emplace_back();
    QV_JSON_TRY(read_codec_info(src, out.back()));
  }
}

JsonStatus read_config_field(JsonSource& src, size_t field, HwCodecConfig& config) {
  switch (field) {
    case kSignature: return read_u64(src, config.signature);
    case kRamEncode: return read_codec_infos(src, config.ram_encode);
    case kRamDecode: return read_codec_infos(src, config.ram_decode);
  }
  return {};
}

// Every field is optional here: {} and [] both give the default record, and [7] sets only the
// signature. Lists that are present still have to hold complete entries.
JsonStatus read_config(JsonSource& src, HwCodecConfig& config) {
  constexpr std::string_view kWhat = "struct HwCodecConfig";
  ValueKind kind;
  QV_JSON_TRY(src.peek(kind));
  bool more = false;
  if (kind == ValueKind::Array) {
    QV_JSON_TRY(src.begin_array());
    for (size_t f = 0; f < kConfigFieldCount; ++f) {
      QV_JSON_TRY(src.next_item(more));
      if (!more) return {};  // the rest keep their defaults
      QV_JSON_TRY(read_config_field(src, f, config));
    }
    QV_JSON_TRY(src.next_item(more));
    if (!more) return {};
    // Reads the surplus to the end just to state the true length: five elements give "invalid
    // length 5". An error inside the surplus takes precedence over the length error.
    auto total = count_rest(src, kConfigFieldCount);
    if (!total) return tl::unexpected(std::move(total.error()));
    return json_error(JsonErrorKind::Length,
                      "invalid length " + std::to_string(*total) +
                          ", expected struct HwCodecConfig with at most 3 elements");
  }
  if (kind != ValueKind::Object) return type_error(kind, kWhat);
  QV_JSON_TRY(src.begin_object());
  std::array<bool, kConfigFieldCount> seen{};
  std::string key;
  while (true) {
    QV_JSON_TRY(src.next_key(more, key));
    if (!more) return {};
    const auto f = field_index(kConfigFields, key);
    if (!f) {
      QV_JSON_TRY(skip_bounded(src));
      continue;
    }
    if (seen[*f]) return duplicate_field(key);
    seen[*f] = true;
    QV_JSON_TRY(read_config_field(src, *f, config));
  }
}

// ---- debug text ----

// Out is a std::string or a log::BoundedText: the same text, whole or cut for a log line.
template <typename Out>
void debug_quoted(Out& out, std::string_view text) {
  out.append("\"");
  // In slices, so that a long name has no escaped copy of its own.
  std::string slice;
  while (!text.empty()) {
    const size_t n = zel_common::utf8_prefix_length(text, kPieceBytes);
    assert(n > 0);
    slice.clear();
    zel_common::config::append_debug_escaped(slice, text.substr(0, n));
    out.append(slice);
    text.remove_prefix(n);
  }
  out.append("\"");
}

template <typename Out>
void debug_info(Out& out, const CodecInfo& info) {
  out.append("CodecInfo { name: ");
  debug_quoted(out, info.name);
  out.append(", mc_name: ");
  if (info.mc_name) {
    out.append("Some(");
    debug_quoted(out, *info.mc_name);
    out.append(")");
  } else {
    out.append("None");
  }
  out.append(", format: ");
  out.append(codec_kind_name(info.format));
  out.append(", priority: ");
  out.append(std::to_string(info.priority));
  out.append(", hwdevice: ");
  out.append(hwdevice_type_name(info.hwdevice));
  out.append(" }");
}

template <typename Out>
void debug_list(Out& out, const std::vector<CodecInfo>& list) {
  out.append("[");
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.append(", ");
    debug_info(out, list[i]);
  }
  out.append("]");
}

template <typename Out>
void debug_config(Out& out, const HwCodecConfig& config) {
  out.append("HwCodecConfig { signature: ");
  out.append(std::to_string(config.signature));
  out.append(", ram_encode: ");
  debug_list(out, config.ram_encode);
  out.append(", ram_decode: ");
  debug_list(out, config.ram_decode);
  out.append(" }");
}

}  // namespace

// A value outside the table gives "?" instead of an out-of-range read; a negative one becomes a
// huge size_t and fails the same test. The reader does not accept "?", so JSON written from such a
// record cannot be read back.
std::string_view codec_kind_name(CodecKind kind) {
  const auto i = static_cast<size_t>(kind);
  return i < kCodecKindNames.size() ? kCodecKindNames[i] : "?";
}

std::string_view hwdevice_type_name(HwDeviceType type) {
  const auto i = static_cast<size_t>(type);
  return i < kHwDeviceNames.size() ? kHwDeviceNames[i] : "?";
}

void write_codec_infos(json::JsonWriter& w, std::string_view key,
                       const std::vector<CodecInfo>& list) {
  write_codec_info_list(w, key, list, nullptr);
}

std::string hwcodec_config_to_json(const HwCodecConfig& config) {
  std::string out;
  out.reserve(128);
  json::JsonWriter w(out, json::JsonWriter::Style::Compact);
  write_config(w, config, nullptr);
  return out;
}

std::string hwcodec_config_to_pretty_json(const HwCodecConfig& config) {
  std::string out;
  write_pretty_json_pieces(config, [&](std::string_view piece) { out.append(piece); });
  return out;
}

void write_pretty_json_pieces(const HwCodecConfig& config,
                              const std::function<void(std::string_view)>& sink) {
  PieceWriter pieces(sink);
  write_config(pieces.json(), config, &pieces);
  pieces.flush();
}

// Encoding is checked over the whole text before any parsing, so bad bytes in a skipped value fail
// too. The record is returned only when finish() has also succeeded after the last field.
tl::expected<HwCodecConfig, JsonError> HwCodecConfig::deserialize(std::string_view text) {
  if (!zel_common::is_valid_utf8(text)) {
    return json_error(JsonErrorKind::InvalidUtf8, "invalid unicode code point");
  }
  json::JsonTextReader reader(text, kHwCodecMaxDepth);
  HwCodecConfig config;
  QV_JSON_TRY(read_config(reader, config));
  QV_JSON_TRY(reader.finish());
  return config;
}

std::string HwCodecConfig::fmt() const {
  std::string out;
  debug_config(out, *this);
  return out;
}

zel_common::log::BoundedText HwCodecConfig::fmt_bounded(size_t limit) const {
  zel_common::log::BoundedText out(limit);
  debug_config(out, *this);
  return out;
}

}  // namespace rezir::common::hwcodec
