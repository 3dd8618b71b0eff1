// The eight deployment settings maps. The custom-client configuration fills them at
// start-up, before other threads exist; afterwards they are only read, so their read
// locks may nest with any record lock.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <map>

namespace zel_common::config {

// Option key (kebab-case) to value. A held key counts as held even with an empty value.
// Ordered, so that written files and JSON come out the same on every run.
using OptionMap = std::map<std::string, std::string, std::less<>>;

// One option map behind its own reader-writer lock.
class SettingsMap {
 public:
  SettingsMap() = default;
  explicit SettingsMap(OptionMap initial) : map_(std::move(initial)) {}

  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  OptionMap snapshot() const;
  void set(std::string key, std::string value);
  void clear();

  // For start-up code that fills several maps under their locks taken together.
  std::unique_lock<std::shared_mutex> write_lock() { return std::unique_lock(mutex_); }
  // REQUIRES: write_lock() held by the caller.
  OptionMap& locked_map() { return map_; }

 private:
  mutable std::shared_mutex mutex_;
  OptionMap map_;
};

extern SettingsMap OVERRIDE_SETTINGS;
extern SettingsMap DEFAULT_SETTINGS;
extern SettingsMap OVERRIDE_LOCAL_SETTINGS;
extern SettingsMap DEFAULT_LOCAL_SETTINGS;
extern SettingsMap OVERRIDE_DISPLAY_SETTINGS;
extern SettingsMap DEFAULT_DISPLAY_SETTINGS;
extern SettingsMap BUILTIN_SETTINGS;
// Starts with "password" when the build sets a hard-set password, empty otherwise.
extern SettingsMap HARD_SETTINGS;

// The hard-set password of the build, empty when none is set.
std::string_view hard_set_password();

// Puts all eight maps back to their start content. For tests.
void reset_settings_maps();

}  // namespace zel_common::config
