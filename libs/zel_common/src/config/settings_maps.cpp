#include "libs/zel_common/src/config/settings_maps.h"

#include "zel_common/build_settings.h"

namespace zel_common::config {

namespace {

OptionMap hard_settings_start() {
  OptionMap map;
  if (!hard_set_password().empty()) map.emplace("password", std::string(hard_set_password()));
  return map;
}

}  // namespace

SettingsMap OVERRIDE_SETTINGS;
SettingsMap DEFAULT_SETTINGS;
SettingsMap OVERRIDE_LOCAL_SETTINGS;
SettingsMap DEFAULT_LOCAL_SETTINGS;
SettingsMap OVERRIDE_DISPLAY_SETTINGS;
SettingsMap DEFAULT_DISPLAY_SETTINGS;
SettingsMap BUILTIN_SETTINGS;
SettingsMap HARD_SETTINGS{hard_settings_start()};

std::string_view hard_set_password() { return build_settings::kHardSetPassword; }

std::optional<std::string> SettingsMap::get(std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

bool SettingsMap::contains(std::string_view key) const {
  std::shared_lock lock(mutex_);
  return map_.find(key) != map_.end();
}

OptionMap SettingsMap::snapshot() const {
  std::shared_lock lock(mutex_);
  return map_;
}

void SettingsMap::set(std::string key, std::string value) {
  std::unique_lock lock(mutex_);
  map_.insert_or_assign(std::move(key), std::move(value));
}

void SettingsMap::clear() {
  std::unique_lock lock(mutex_);
  map_.clear();
}

void reset_settings_maps() {
  for (SettingsMap* m : {&OVERRIDE_SETTINGS, &DEFAULT_SETTINGS, &OVERRIDE_LOCAL_SETTINGS,
                         &DEFAULT_LOCAL_SETTINGS, &OVERRIDE_DISPLAY_SETTINGS,
                         &DEFAULT_DISPLAY_SETTINGS, &BUILTIN_SETTINGS, &HARD_SETTINGS}) {
    m->clear();
  }
  for (auto& [k, v] : hard_settings_start()) HARD_SETTINGS.set(k, v);
}

}  // namespace zel_common::config
