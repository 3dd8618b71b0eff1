// The JSON wire form of `Data`: the compact writer and the reader with the message rules,
// and the reader's steps for the tests and the fuzzer. Pure functions; any thread.
//
// The JSON layer (our own pull reader and writer, and why) is in
// libs/zel_common/src/text/json_reader.h and json_writer.h; the records' JSON form in config_json.h.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "libs/zel_common/src/text/json_reader.h"
#include "src/ipc/data.h"

namespace libquorvane::ipc {

using zel_common::json::json_error;
using zel_common::json::JsonError;
using zel_common::json::JsonErrorKind;
using zel_common::json::JsonNumber;
using zel_common::json::JsonSource;
using zel_common::json::JsonStatus;
using zel_common::json::JsonTextReader;
using zel_common::json::JsonTreeReader;
using zel_common::json::JsonValue;
using zel_common::json::ValueKind;

// The compact JSON text of `data` (no blanks, "t" then "c"). Cannot fail.
std::string serialize_data_json(const Data& data);
// The same text appended to `out`, so that a caller may reuse one buffer for every message.
void append_data_json(std::string& out, const Data& data);

// Reads one frame payload: checks UTF-8 itself, then JSON with the message rules.
// Blanks may follow the value; anything else fails.
tl::expected<Data, JsonError> data_from_json(std::string_view bytes);
inline tl::expected<Data, JsonError> parse_data_json(std::string_view bytes) {
  return data_from_json(bytes);
}

// The steps of the reader, each taking a source positioned at its value. A source held
// because its tag came later (JsonTreeReader) also takes the variant index in the array
// form of a sub-enum and {} in place of the null of a one-member tag object.

// Where a sub-enum tag stands: as the "t" member, or as the first element of [tag, content].
enum class TagForm : uint8_t { Object, Array };

tl::expected<size_t, JsonError> data_variant_from_json(JsonSource& src);
// The content of the variant `index` (null only, for a variant without content).
tl::expected<Data, JsonError> data_from_json_tagged(JsonSource& src, size_t index);

tl::expected<size_t, JsonError> fs_tag_from_json(JsonSource& src, TagForm form);
tl::expected<FS, JsonError> fs_from_json(JsonSource& src, size_t index);
tl::expected<FS, JsonError> fs_from_content(const JsonValue& value);
tl::expected<size_t, JsonError> fs_tag_from_content(const JsonValue& value);
tl::expected<FS, JsonError> fs_record_from_content(size_t index, const JsonValue& value);

tl::expected<PrivacyModeState, JsonError> privacy_mode_state_tag_from_json(JsonSource& src,
                                                                               TagForm form);
tl::expected<DataKeyboard, JsonError> data_keyboard_content_from_json(JsonSource& src,
                                                                          size_t index);
tl::expected<size_t, JsonError> data_keyboard_response_tag_from_json(JsonSource& src,
                                                                         TagForm form);
tl::expected<DataMouse, JsonError> data_mouse_content_from_json(JsonSource& src, size_t index);
tl::expected<size_t, JsonError> data_control_tag_from_json(JsonSource& src, TagForm form);
tl::expected<DataControl::Resolution, JsonError> resolution_from_json(JsonSource& src);
tl::expected<DataPortableService, JsonError> data_portable_service_content_from_json(
    JsonSource& src, size_t index);
tl::expected<InputKey, JsonError> key_from_json(JsonSource& src);
tl::expected<InputMouseButton, JsonError> mouse_button_from_json(JsonSource& src);

// Append the member "c" holding the key or button (no leading comma).
void serialize_key(std::string& out, const InputKey& key);
void write_mouse_button_field(std::string& out, InputMouseButton button);

}  // namespace libquorvane::ipc
