// The registry of privacy-mode implementations: creators by key, the one active
// implementation and the default key. This service registers no creator, so nothing ever
// becomes active here; other builds register theirs with register_privacy_mode_impl.
// Any thread. Lock order: the active slot, then the creator map.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "libs/zel_common/src/config/settings_maps.h"
#include "src/ipc/data.h"

namespace libquorvane::privacy_mode {

class PrivacyModeImpl {
 public:
  virtual ~PrivacyModeImpl() = default;
  // Runs under the registry's lock: must not call back into the registry.
  virtual tl::expected<void, std::string> turn_off_privacy(int32_t conn_id,
                                                           ipc::PrivacyModeState state) = 0;
  virtual std::string get_impl_key() const = 0;
};

using PrivacyModeCreator = std::function<std::unique_ptr<PrivacyModeImpl>(std::string_view key)>;

inline constexpr std::string_view FALLBACK_PRIVACY_MODE_KEY = "";

// Creators by key and the active implementation. One process-wide instance backs the free
// functions below; tests build their own.
class PrivacyModeRegistry {
 public:
  // Adds (or replaces) the creator for a key.
  void register_creator(std::string key, PrivacyModeCreator creator);
  void switch_impl(std::string_view key);
  std::optional<tl::expected<void, std::string>> turn_off(int32_t conn_id,
                                                          ipc::PrivacyModeState state);
  std::optional<std::string> active_key();

 private:
  // REQUIRES: slot_mutex_ held. Fills the slot from the default key on first use.
  void ensure_initialised();

  std::mutex slot_mutex_;  // taken before creators_mutex_
  bool initialised_ = false;
  std::unique_ptr<PrivacyModeImpl> active_;
  std::mutex creators_mutex_;
  std::map<std::string, PrivacyModeCreator, std::less<>> creators_;
};

PrivacyModeRegistry& privacy_mode_registry();

// Adds (or replaces) the creator for a key in the process-wide registry.
void register_privacy_mode_impl(std::string key, PrivacyModeCreator creator);

// The "privacy-mode-impl-key" entry of an option map.
std::optional<std::string> find_privacy_mode_impl_key(const zel_common::config::OptionMap& options);

// Makes the implementation registered for the key the active one; an active one with the
// same key stays, a key without creator changes nothing.
void switch_privacy_mode_impl(std::string_view key);

// None when no implementation is active, otherwise the active one's result.
std::optional<tl::expected<void, std::string>> turn_off_privacy_mode(int32_t conn_id,
                                                                     ipc::PrivacyModeState state);

// The key of the active implementation; none when none is active.
std::optional<std::string> active_privacy_mode_key();

}  // namespace libquorvane::privacy_mode
