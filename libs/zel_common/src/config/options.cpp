#include "libs/zel_common/src/config/options.h"

#include <shared_mutex>

namespace zel_common::config {

namespace {

enum class Verdict { Ignore, Remove, Set };

// Override-held keys are left alone; the default value itself is not stored, and any older
// stored value goes, so that the value asked for is the one in force.
Verdict judge(const SettingsMap& override_map, std::string_view key, const SettingsMap& default_map,
              std::string_view value) {
  if (override_map.contains(key)) return Verdict::Ignore;
  if (value.empty()) return Verdict::Remove;
  auto d = default_map.get(key);
  if (d && *d == value) return Verdict::Remove;
  return Verdict::Set;
}

// Applies one verdict to a stored map; true when the map changed.
bool apply(OptionMap& map, Verdict verdict, std::string key, std::string value) {
  if (verdict == Verdict::Remove) return map.erase(key) > 0;
  auto it = map.find(key);
  if (it != map.end() && it->second == value) return false;
  map.insert_or_assign(std::move(key), std::move(value));
  return true;
}

}  // namespace

std::optional<std::string> get_option_or(const SettingsMap& override_map, const OptionMap& stored,
                                         const SettingsMap& default_map, std::string_view key) {
  if (auto v = override_map.get(key)) return v;
  if (auto it = stored.find(key); it != stored.end()) return it->second;
  return default_map.get(key);
}

void extend_options(OptionMap& target, const OptionMap& source) {
  for (const auto& [k, v] : source) target.insert_or_assign(k, v);
}

bool option_can_be_stored(const SettingsMap& override_map, std::string_view key,
                          const SettingsMap& default_map, std::string_view value) {
  if (override_map.contains(key)) return false;
  auto d = default_map.get(key);
  return !(d && *d == value);
}

std::string get_option(std::string_view key, ConfigStore& store) {
  std::optional<std::string> v;
  store.read_config2([&](const Config2& c) {
    v = get_option_or(OVERRIDE_SETTINGS, c.options, DEFAULT_SETTINGS, key);
  });
  return v.value_or(std::string());
}

OptionMap get_options(ConfigStore& store) {
  OptionMap result = DEFAULT_SETTINGS.snapshot();
  OptionMap stored;
  store.read_config2([&](const Config2& c) { stored = c.options; });
  extend_options(result, stored);
  extend_options(result, OVERRIDE_SETTINGS.snapshot());
  return result;
}

void set_option(std::string key, std::string value, ConfigStore& store) {
  Verdict verdict = judge(OVERRIDE_SETTINGS, key, DEFAULT_SETTINGS, value);
  if (verdict == Verdict::Ignore) return;
  store.modify_config2(
      [&](Config2& c) { return apply(c.options, verdict, std::move(key), std::move(value)); });
}

void set_options(OptionMap options, ConfigStore& store) {
  std::erase_if(options, [](const auto& kv) {
    return !option_can_be_stored(OVERRIDE_SETTINGS, kv.first, DEFAULT_SETTINGS, kv.second);
  });
  store.modify_config2([&](Config2& c) {
    if (c.options == options) return false;
    c.options = std::move(options);
    return true;
  });
}

std::string local_get_option(std::string_view key, ConfigStore& store) {
  std::optional<std::string> v;
  store.read_local_config([&](const LocalConfig& c) {
    v = get_option_or(OVERRIDE_LOCAL_SETTINGS, c.options, DEFAULT_LOCAL_SETTINGS, key);
  });
  return v.value_or(std::string());
}

void local_set_option(std::string key, std::string value, ConfigStore& store) {
  Verdict verdict = judge(OVERRIDE_LOCAL_SETTINGS, key, DEFAULT_LOCAL_SETTINGS, value);
  if (verdict == Verdict::Ignore) return;
  if (verdict == Verdict::Set && key == "lang" && value == "default") {
    // "default" means the system language: kept as an explicit empty entry.
    store.modify_local_config([&](LocalConfig& c) {
      c.options.insert_or_assign(std::move(key), std::string());
      return true;
    });
    return;
  }
  store.modify_local_config(
      [&](LocalConfig& c) { return apply(c.options, verdict, std::move(key), std::move(value)); });
}

}  // namespace zel_common::config
