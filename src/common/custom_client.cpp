#include "src/common/custom_client.h"

#include <sodium.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "libs/zel_common/src/config/config_paths.h"
#include "libs/zel_common/src/config/password_security.h"
#include "libs/zel_common/src/config/settings_maps.h"
#include "libs/zel_common/src/logger.h"
#include "libs/zel_common/src/text/utf8.h"
#include "zel_common/build_settings.h"

namespace libquorvane::common {

namespace {

namespace cfg = zel_common::config;
using zel_common::json::JsonValue;

constexpr const char* kTarget = "libquorvane::common";

// The spelling in these tables is the one stored in the settings maps, and this table mixes
// underscores with dashes. Changing an entry therefore changes the key that is written, not just
// the name that is accepted.
constexpr std::string_view kDisplaySettingKeys[] = {"view_only",
                                                    "show_monitors_toolbar",
                                                    "collapse_toolbar",
                                                    "show_remote_cursor",
                                                    "follow_remote_cursor",
                                                    "follow_remote_window",
                                                    "zoom-cursor",
                                                    "show_quality_monitor",
                                                    "disable_audio",
                                                    "enable-file-copy-paste",
                                                    "disable_clipboard",
                                                    "lock_after_session_end",
                                                    "privacy_mode",
                                                    "touch-mode",
                                                    "i444",
                                                    "reverse_mouse_wheel",
                                                    "swap-left-right-mouse",
                                                    "displays_as_individual_windows",
                                                    "use_all_my_displays_for_the_remote_session",
                                                    "view_style",
                                                    "scroll_style",
                                                    "image_quality",
                                                    "custom_image_quality",
                                                    "custom-fps",
                                                    "codec-preference",
                                                    "sync-init-clipboard",
                                                    "trackpad-speed"};

// Letter case counts: only underscores are normalised for the lookup, so "hideAbTagsPanel" has to
// appear in the file in exactly this case.
constexpr std::string_view kLocalSettingKeys[] = {"theme",
                                                  "lang",
                                                  "enable-confirm-closing-tabs",
                                                  "enable-open-new-connections-in-tabs",
                                                  "use-texture-render",
                                                  "allow-d3d-render",
                                                  "sync-ab-with-recent-sessions",
                                                  "sync-ab-tags",
                                                  "filter-ab-by-intersection",
                                                  "remote-menubar-drag-left",
                                                  "remote-menubar-drag-right",
                                                  "hideAbTagsPanel",
                                                  "remoteMenubarState",
                                                  "peer-sorting",
                                                  "peer-tab-index",
                                                  "peer-tab-order",
                                                  "peer-tab-visible",
                                                  "peer-card-ui-type",
                                                  "current-ab-name",
                                                  "disable-floating-window",
                                                  "floating-window-size",
                                                  "floating-window-untouchable",
                                                  "floating-window-transparency",
                                                  "floating-window-svg",
                                                  "keep-screen-on",
                                                  "disable-group-panel",
                                                  "pre-elevate-service",
                                                  "allow-remote-cm-modification",
                                                  "allow-auto-record-outgoing",
                                                  "video-save-directory",
                                                  "enable-udp-punch",
                                                  "enable-ipv6-punch"};

// No name here contains an underscore, so the lookup form and the stored form are the same text.
constexpr std::string_view kSettingKeys[] = {"access-mode",
                                             "enable-keyboard",
                                             "enable-clipboard",
                                             "enable-file-transfer",
                                             "enable-camera",
                                             "enable-remote-printer",
                                             "enable-audio",
                                             "enable-tunnel",
                                             "enable-remote-restart",
                                             "enable-record-session",
                                             "enable-block-input",
                                             "allow-remote-config-modification",
                                             "allow-numeric-one-time-password",
                                             "enable-lan-discovery",
                                             "direct-server",
                                             "direct-access-port",
                                             "whitelist",
                                             "allow-auto-disconnect",
                                             "auto-disconnect-timeout",
                                             "allow-only-conn-window-open",
                                             "allow-auto-record-incoming",
                                             "enable-abr",
                                             "allow-remove-wallpaper",
                                             "allow-always-software-render",
                                             "allow-linux-headless",
                                             "enable-hwcodec",
                                             "approve-mode",
                                             "verification-method",
                                             "proxy-url",
                                             "proxy-username",
                                             "proxy-password",
                                             "custom-rendezvous-server",
                                             "api-server",
                                             "key",
                                             "allow-websocket",
                                             "preset-address-book-name",
                                             "preset-address-book-tag",
                                             "enable-directx-capture",
                                             "enable-android-software-encoding-half-scale",
                                             "enable-trusted-devices"};

// These names go to a single map for both kinds of block, unlike the other three tables, which
// have a default map and an override map each.
constexpr std::string_view kBuiltinSettingKeys[] = {"display-name",
                                                    "disable-udp",
                                                    "preset-device-group-name",
                                                    "preset-user-name",
                                                    "preset-strategy-name",
                                                    "remove-preset-password-warning",
                                                    "hide-security-settings",
                                                    "hide-network-settings",
                                                    "hide-server-settings",
                                                    "hide-proxy-settings",
                                                    "hide-remote-printer-settings",
                                                    "hide-websocket-settings",
                                                    "hide-username-on-card",
                                                    "hide-help-cards",
                                                    "default-connect-password",
                                                    "hide-tray",
                                                    "one-way-clipboard-redirection",
                                                    "allow-logon-screen-password",
                                                    "one-way-file-transfer",
                                                    "allow-https-21114",
                                                    "allow-hostname-as-id",
                                                    "register-device",
                                                    "hide-powered-by-me"};

std::string replace_char(std::string_view s, char from, char to) {
  std::string out(s);
  for (char& c : out) {
    if (c == from) c = to;
  }
  return out;
}

// Builds the lookup from the dashed form of a name to its spelling in the table. "view_only" is
// entered as "view-only" with the value "view_only", while "zoom-cursor" maps to itself.
template <size_t N>
KeyIndex index_of(const std::string_view (&keys)[N]) {
  KeyIndex index;
  for (std::string_view k : keys) index.emplace(replace_char(k, '_', '-'), std::string(k));
  return index;
}

// Object members by name, ascending; of repeated names the later one counts.
std::map<std::string, const JsonValue*, std::less<>> members_of(const JsonValue& object) {
  // The map holds pointers into object and copies no values, so object must outlive it. Erasing a
  // member from the map leaves the JSON value intact.
  std::map<std::string, const JsonValue*, std::less<>> members;
  for (size_t i = 0; i < object.keys.size(); ++i) {
    members.insert_or_assign(object.keys[i], &object.items[i]);
  }
  return members;
}

// Code point ending at or starting at a position of valid UTF-8 text.
bool is_unicode_space(uint32_t cp) {
  // These are the code points with the Unicode White_Space property. The zero-width space U+200B
  // lies just past the 0x2000 to 0x200A range and is not trimmed.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Takes the length from the lead byte and checks no bounds, so pos must be the start of a whole
// sequence in valid UTF-8. The bytes E3 80 80 give len 3; the mask 0x3F >> 2 keeps 3 of the lead
// byte, and two shifts by six bits make it 0x3000, the ideographic space.
uint32_t decode_at(std::string_view s, size_t pos, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  uint32_t cp = c & (0x3F >> (len - 1));
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  return cp;
}

// REQUIRES: s is valid UTF-8.
std::string_view trim_unicode_space(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && is_unicode_space(decode_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    // The last character may take several bytes, so start walks back over continuation bytes,
    // those of the form 10xxxxxx, to the lead byte. The whole character is then tested and removed
    // at once, which keeps the rest valid UTF-8.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_unicode_space(decode_at(s, start, len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

std::string_view custom_client_key() {
  return zel_common::build_settings::kCustomClientKey;
}

// Follows the layout of a macOS application bundle, where the executable's directory and Resources
// are siblings.
std::filesystem::path custom_client_path(const std::filesystem::path& executable) {
  return cfg::join_path(cfg::join_path(executable.parent_path(), "../Resources"), "custom.txt");
}

void load_custom_client(const platform::Platform& platform, std::string_view public_key) {
  auto exe = platform.executable_path();
  // Without a known directory for the executable there is no place to look, and that is treated
  // like an absent file: no log and no change.
  if (!exe || !exe->has_parent_path()) return;
  std::filesystem::path path = custom_client_path(*exe);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return;  // the file is optional
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in.is_open()) {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The UTF-8 check is more than a format check: trimming decodes characters without looking at
  // bounds and relies on valid text.
  if (!in.is_open() || in.bad() || !zel_common::is_valid_utf8(text)) {
    LOG_ERROR(kTarget, "Failed to read custom client config");
    return;
  }
  // Trimming takes off things like a final newline, which is not part of the base64 text. The
  // result is not passed on; failures found while decoding, verifying or parsing are logged
  // inside.
  read_custom_client(trim_unicode_space(text), public_key);
}

// The name ends up as a path component, so it must be exactly one. A slash would add a level, "."
// and ".." would name existing directories, and a NUL byte would cut the path short in C file
// functions. Something like "a..b" is accepted.
bool is_usable_app_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

KeyIndexes build_key_indexes() {
  return KeyIndexes{index_of(kDisplaySettingKeys), index_of(kLocalSettingKeys),
                    index_of(kSettingKeys), index_of(kBuiltinSettingKeys)};
}

// Returns true once the signature and the JSON object are accepted, even if single entries are
// then skipped for having the wrong type. False means no setting was touched.
bool read_custom_client(std::string_view text, std::string_view public_key) {
  namespace ps = zel_common::password_security;
  // libsodium has to be initialised before other use; repeated calls are harmless and return 1, so
  // only a negative result is a failure.
  if (sodium_init() < 0) return false;
  auto signed_message = ps::base64_decode_strict(text);
  if (!signed_message) {
    LOG_ERROR(kTarget, "Failed to decode custom client config");
    return false;
  }
  auto key = ps::base64_decode_strict(public_key);
  // crypto_sign_open takes the key as a bare pointer and reads a fixed number of bytes, so a
  // shorter key would be read past its end.
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    LOG_ERROR(kTarget, "Failed to parse public key of custom client");
    return false;
  }
  // The signature comes first in the signed message. This check also protects the unsigned
  // subtraction below, which would wrap to a huge size for shorter input.
  if (signed_message->size() < crypto_sign_BYTES) {
    LOG_ERROR(kTarget, "Failed to dec custom client config");
    return false;
  }
  std::vector<uint8_t> message(signed_message->size() - crypto_sign_BYTES);
  unsigned long long message_len = 0;
  // Verifies the signature and copies out the message in one step. A decoded input of 100 bytes,
  // less the 64 of the signature, leaves 36 bytes of JSON. Parsing comes after this so that
  // unverified bytes do not reach the JSON reader.
  if (crypto_sign_open(message.data(), &message_len, signed_message->data(), signed_message->size(),
                       key->data()) != 0) {
    LOG_ERROR(kTarget, "Failed to dec custom client config");
    return false;
  }
  auto doc = zel_common::json::parse(
      std::string_view(reinterpret_cast<const char*>(message.data()), message_len));
  if (!doc || !doc->is_object()) {
    LOG_ERROR(kTarget, "Failed to parse custom client config");
    return false;
  }
  // From here on, handled members are erased from this map, so that the final loop sees only what
  // no earlier step has claimed. The values stay in doc, which lives until the function returns.
  auto members = members_of(*doc);

  if (auto it = members.find("app-name"); it != members.end()) {
    const JsonValue* name = it->second;
    // Erased before the name is checked, so an unusable name is dropped and does not turn up among
    // the hard settings. name still points into doc and stays valid.
    members.erase(it);
    // A name such as ".." or "a/b" would move every path out of its directory.
    if (name->is_string() && is_usable_app_name(name->text)) cfg::APP_NAME.set(name->text);
  }
  const KeyIndexes indexes = build_key_indexes();
  // The default block is applied before the override block. This matters for the builtin map,
  // which both write: if the two blocks name the same builtin key, the value from the override
  // block remains.
  if (auto it = members.find("default-settings"); it != members.end()) {
    apply_custom_settings(*it->second, indexes, SettingsKind::Default);
    members.erase(it);
  }
  if (auto it = members.find("override-settings"); it != members.end()) {
    apply_custom_settings(*it->second, indexes, SettingsKind::Override);
    members.erase(it);
  }
  // Names are stored here exactly as written in the file, with no table lookup and no change of
  // dashes or underscores. Values that are not strings are passed over without a log.
  for (const auto& [name, value] : members) {
    if (value->is_string()) cfg::HARD_SETTINGS.set(name, value->text);
  }
  return true;
}

void apply_custom_settings(const JsonValue& value, const KeyIndexes& indexes, SettingsKind kind) {
  const bool is_default = kind == SettingsKind::Default;
  // targets and index run in parallel: position i in one belongs to position i in the other, so
  // both have to be reordered or extended together.
  cfg::SettingsMap* targets[4] = {
      is_default ? &cfg::DEFAULT_DISPLAY_SETTINGS : &cfg::OVERRIDE_DISPLAY_SETTINGS,
      is_default ? &cfg::DEFAULT_LOCAL_SETTINGS : &cfg::OVERRIDE_LOCAL_SETTINGS,
      is_default ? &cfg::DEFAULT_SETTINGS : &cfg::OVERRIDE_SETTINGS,
      &cfg::BUILTIN_SETTINGS,
  };
  const KeyIndex* index[4] = {&indexes.display, &indexes.local, &indexes.settings,
                              &indexes.builtin};
  // All four locks together, always in this order; released in reverse as the array ends.
  std::unique_lock<std::shared_mutex> locks[4];
  // The locks are held until the function returns, because the locked_map() calls below work on
  // the maps directly. A reader of one of these maps therefore sees either none or all of the
  // block's entries for it.
  for (int i = 0; i < 4; ++i) locks[i] = targets[i]->write_lock();

  if (!value.is_object()) return;
  // Names arrive in ascending byte order, where "-" sorts before "_". If a block holds both "x-y"
  // and "x_y" and no table knows them, the value of "x_y" is written later and wins.
  for (const auto& [name, item] : members_of(value)) {
    if (!item->is_string()) continue;
    bool matched = false;
    // The first table that knows the name takes it, in the order display, local, settings,
    // builtin. The name is looked up as written, so "view-only" is found and stored in the display
    // map as "view_only", while "view_only" itself is not found and goes to the fallback below.
    for (int i = 0; i < 4 && !matched; ++i) {
      auto hit = index[i]->find(name);
      if (hit == index[i]->end()) continue;
      targets[i]->locked_map().insert_or_assign(hit->second, item->text);
      matched = true;
    }
    if (matched) continue;
    // A name that no table matched has no known map or spelling, so it goes into all four maps in
    // both spellings, and a reader finds it whichever form it asks for. "my_key-x" is written as
    // "my_key_x" and "my-key-x", eight writes in all. A name without either character is simply
    // written twice with the same value.
    std::string dashes = replace_char(name, '_', '-');
    std::string underscores = replace_char(dashes, '-', '_');
    for (cfg::SettingsMap* target : targets) {
      target->locked_map().insert_or_assign(underscores, item->text);
      target->locked_map().insert_or_assign(dashes, item->text);
    }
  }
}

}  // namespace libquorvane::common
