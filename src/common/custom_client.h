// The signed custom-client configuration "custom.txt" in the bundle's resources: base64 of
// an Ed25519 signed JSON object that may rename the application and fill the deployment's
// settings maps. Read once on the main thread at start-up, before logging and before any
// other thread exists; any failure leaves every map and the name as they were.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "libs/zel_common/src/text/json_reader.h"
#include "src/platform/platform.h"

namespace libquorvane::common {

// The build's base64 verification key; empty (every file rejected) unless set.
std::string_view custom_client_key();

// <dir of executable>/../Resources/custom.txt
std::filesystem::path custom_client_path(const std::filesystem::path& executable);

// Reads, verifies and applies the file next to the running executable when there is one.
void load_custom_client(const platform::Platform& platform = platform::default_platform(),
                        std::string_view public_key = custom_client_key());

// Verifies and applies the trimmed file text; true when it was applied.
bool read_custom_client(std::string_view text, std::string_view public_key = custom_client_key());

// An application name that keeps every path inside its directory: not empty, ".", "..",
// and without "/" or NUL. Other names in the file are ignored.
bool is_usable_app_name(std::string_view name);

// Dash spelling of a list entry -> the entry as spelled in its list.
using KeyIndex = std::map<std::string, std::string, std::less<>>;
struct KeyIndexes {
  KeyIndex display, local, settings, builtin;
};
KeyIndexes build_key_indexes();

enum class SettingsKind { Default, Override };
// Applies the string members of one "default-settings" or "override-settings" object.
void apply_custom_settings(const zel_common::json::JsonValue& value, const KeyIndexes& indexes,
                           SettingsKind kind);

}  // namespace libquorvane::common
