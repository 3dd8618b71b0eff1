// Option lookup through three layers (deployment override, the user's stored options,
// deployment default) and the setters that keep values out of storage when the deployment
// already fixes them. Stored options live in Config2, local ones in LocalConfig. Any thread;
// the settings maps are only read here, so their locks nest freely with the record locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libs/zel_common/src/config/config.h"
#include "libs/zel_common/src/config/settings_maps.h"

namespace zel_common::config {

// The value held by the first of override, stored, defaults that holds the key; a held
// empty value ends the search. REQUIRES: the caller holds the lock of `stored`'s record.
std::optional<std::string> get_option_or(const SettingsMap& override_map, const OptionMap& stored,
                                         const SettingsMap& default_map, std::string_view key);
// Inserts every pair of `source`, replacing values `target` already holds.
void extend_options(OptionMap& target, const OptionMap& source);
// False when the override map holds the key at all, or the default map holds exactly this
// value for it.
bool option_can_be_stored(const SettingsMap& override_map, std::string_view key,
                          const SettingsMap& default_map, std::string_view value);

std::string get_option(std::string_view key, ConfigStore& store = ConfigStore::global());
// Every key of the three layers with the value get_option gives for it.
OptionMap get_options(ConfigStore& store = ConfigStore::global());
// An empty value, or the default value itself, removes a stored value of the key; a key
// fixed by the override map is left alone. Stores Config2 only on a change.
void set_option(std::string key, std::string value, ConfigStore& store = ConfigStore::global());
// Replaces all stored options by the pairs that may be stored (empty values kept).
void set_options(OptionMap options, ConfigStore& store = ConfigStore::global());

std::string local_get_option(std::string_view key, ConfigStore& store = ConfigStore::global());
// As set_option on LocalConfig; "lang" = "default" stores "lang" as empty text, always.
void local_set_option(std::string key, std::string value,
                      ConfigStore& store = ConfigStore::global());

}  // namespace zel_common::config
