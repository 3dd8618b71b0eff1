/*
 * Keeps a table of creators by key and at most one active implementation, which is built on first
 * use. The slot lock covers the active implementation and the initialised flag, the creators lock
 * covers the table, and where both are needed the slot lock is taken first. Creators run with both
 * held. The free functions at the end work on one process-wide registry.
 */
#include "src/privacy_mode/privacy_mode.h"

namespace libquorvane::privacy_mode {

void PrivacyModeRegistry::register_creator(std::string key, PrivacyModeCreator creator) {
  std::lock_guard lock(creators_mutex_);
  // A second registration under the same key replaces the creator but leaves an already active
  // implementation as it is.
  creators_.insert_or_assign(std::move(key), std::move(creator));
}

// The caller must hold slot_mutex_, since the flag and active_ are touched here without taking it.
void PrivacyModeRegistry::ensure_initialised() {
  if (initialised_) return;
  // Set before the lookup, so there is one attempt only: a fallback registered later becomes
  // active only through switch_impl.
  initialised_ = true;
  // The stored "privacy-mode-impl-key" option plays no part in the first choice.
  std::lock_guard lock(creators_mutex_);
  auto it = creators_.find(FALLBACK_PRIVACY_MODE_KEY);
  if (it != creators_.end()) active_ = it->second(FALLBACK_PRIVACY_MODE_KEY);
}

void PrivacyModeRegistry::switch_impl(std::string_view key) {
  std::lock_guard slot_lock(slot_mutex_);
  ensure_initialised();
  // Asking for the active key again keeps the current object and whatever state it holds.
  if (active_ && active_->get_impl_key() == key) return;
  std::lock_guard creators_lock(creators_mutex_);
  auto it = creators_.find(key);
  // An unknown key leaves the active implementation in place.
  if (it == creators_.end()) return;
  // Built before active_ is touched, so a creator that throws leaves the old one active.
  auto next = it->second(key);
  active_ = std::move(next);
}

std::optional<tl::expected<void, std::string>> PrivacyModeRegistry::turn_off(
    int32_t conn_id, ipc::PrivacyModeState state) {
  std::lock_guard lock(slot_mutex_);
  ensure_initialised();
  // The outer nullopt means nothing was active; a failed turn-off is an error inside the optional.
  // The lock stays held through the call, so no switch can replace the object meanwhile.
  if (!active_) return std::nullopt;
  return active_->turn_off_privacy(conn_id, state);
}

std::optional<std::string> PrivacyModeRegistry::active_key() {
  std::lock_guard lock(slot_mutex_);
  ensure_initialised();
  if (!active_) return std::nullopt;
  return active_->get_impl_key();
}

PrivacyModeRegistry& privacy_mode_registry() {
  // Built on first use, so registrations made during static initialisation find it ready.
  static PrivacyModeRegistry registry;
  return registry;
}

void register_privacy_mode_impl(std::string key, PrivacyModeCreator creator) {
  privacy_mode_registry().register_creator(std::move(key), std::move(creator));
}

std::optional<std::string> find_privacy_mode_impl_key(
    const zel_common::config::OptionMap& options) {
  auto it = options.find("privacy-mode-impl-key");
  if (it == options.end()) return std::nullopt;
  return it->second;
}

void switch_privacy_mode_impl(std::string_view key) {
  privacy_mode_registry().switch_impl(key);
}

std::optional<tl::expected<void, std::string>> turn_off_privacy_mode(int32_t conn_id,
                                                                     ipc::PrivacyModeState state) {
  return privacy_mode_registry().turn_off(conn_id, state);
}

std::optional<std::string> active_privacy_mode_key() {
  return privacy_mode_registry().active_key();
}

}  // namespace libquorvane::privacy_mode
