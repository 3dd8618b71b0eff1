/*
 * Turns a table of pressed keys into key-ups. A pass over the table works on a copy, drops the
 * record of each due key and queues a closure, which later posts the key-up: raw keys through the
 * tap and source given to set_raw_post, control-key codes through an injector built on first use.
 * Finding a key due and posting its key-up are thus separate steps, and the exit path has to drain
 * the queue after the pass.
 */
#include "src/server/input_service/input_service.h"

#include <utility>
#include <vector>

#include "libs/inputsim/src/key_codes.h"
#include "libs/zel_common/src/logger.h"

namespace libquorvane::server::input_service {

namespace {

constexpr std::string_view kTarget = "libquorvane::server::input_service";

namespace impl = inputsim::macos::macos_impl;
using inputsim::macos::SimEvent;
using inputsim::macos::SimKey;
using TimePoint = std::chrono::steady_clock::time_point;

}  // namespace

size_t HeldKeyHash::operator()(const HeldKey& key) const {
  if (const auto* raw = std::get_if<HeldKey::Raw>(&key.value)) {
    // Bit 40 marks a raw key, kind fills bits 16 to 31 and code bits 0 to 15: kind 1 with code 2
    // gives 0x10000010002. A collision with a control-key code is harmless, since equality also
    // compares the variant's alternative.
    return std::hash<uint64_t>{}((uint64_t{1} << 40) | (uint64_t{raw->kind} << 16) | raw->code);
  }
  return std::hash<uint64_t>{}(std::get<HeldKey::Code>(key.value).code) ^ 0x9e3779b97f4a7c15ULL;
}

KeyWatchdog::KeyWatchdog(inputsim::platform::InputPlatform& platform,
                         inputsim::platform::MainQueue& queue, Clock clock)
    : platform_(platform), queue_(queue), clock_(std::move(clock)) {}

void KeyWatchdog::record_key_down(const HeldKey& key, bool down) {
  std::lock_guard lock(keys_mutex_);
  if (down) {
    // A repeated press overwrites the time, so the hold is measured from the latest press
    // recorded.
    keys_down_[key] = clock_();
  } else {
    keys_down_.erase(key);
  }
}

void KeyWatchdog::fix_key_down_timeout(bool at_exit) {
  // Work on a copy, so that no lock is held while keys are released.
  std::vector<std::pair<HeldKey, TimePoint>> copy;
  {
    std::lock_guard lock(keys_mutex_);
    copy.assign(keys_down_.begin(), keys_down_.end());
  }
  for (const auto& [key, pressed] : copy) {
    if (!at_exit) {
      const TimePoint now = clock_();
      // A press stamped later than this clock reading counts as held for zero time instead of a
      // negative one. The limit itself is due: 359999 ms is skipped, 360000 ms is released.
      const auto held = now > pressed ? now - pressed : TimePoint::duration::zero();
      if (std::chrono::duration_cast<std::chrono::milliseconds>(held) < kHoldLimit) continue;
    }
    {
      // A key pressed again since the copy keeps its new press.
      std::lock_guard lock(keys_mutex_);
      auto it = keys_down_.find(key);
      if (it != keys_down_.end() && it->second == pressed) keys_down_.erase(it);
    }
    // The closure owns its copy of the key, because the vector may be gone by the time the queue
    // runs it.
    queue_.dispatch_async([this, key = key] { post_key_up(key); });
  }
}

void KeyWatchdog::fix_key_down_timeout_at_exit() {
  // Test and set are one step, so of several threads arriving together exactly one makes the exit
  // pass.
  if (exited_.exchange(true)) return;
  fix_key_down_timeout(true);
  LOG_INFO(kTarget, "fix_key_down_timeout_at_exit");
}

void KeyWatchdog::release_held_keys_at_exit() {
  fix_key_down_timeout_at_exit();
  // Runs even if the exit pass was made earlier, so key-ups queued by that call are still posted.
  queue_.drain();
}

impl::InputInjector& KeyWatchdog::injector_locked() {
  if (!injector_) injector_.emplace(impl::injector_new(platform_));
  return *injector_;
}

void KeyWatchdog::post_key_up(const HeldKey& held) {
  if (const auto* raw = std::get_if<HeldKey::Raw>(&held.value)) {
    post_raw_key_event(SimEvent{SimEvent::KeyUp{SimKey{SimKey::RawKey{raw->kind, raw->code}}}});
    return;
  }
  const uint64_t c = std::get<HeldKey::Code>(held.value).code;
  // Must come before the narrowing cast: 4294967301 would otherwise become 5 and release a
  // different key.
  if (c > kMaxControlKeyCode) return;
  const auto key = inputsim::control_key(static_cast<int32_t>(c));
  if (!key) return;
  {
    std::lock_guard lock(injector_mutex_);
    impl::InputInjector& injector = injector_locked();
    const uint16_t code = inputsim::map_key_to_virtual_code(injector, *key);
    if (auto source = injector.event_source) {
      auto event = source->create_keyboard_event(code, false);
      source.reset();
      if (event) {
        impl::post_tagged_key_event(platform_, injector.flags, injector.skip_flags,
                                    std::move(event), code);
      }
    }
  }
  LOG_DEBUG(kTarget, "Fixed {} timeout", inputsim::input_key_fmt(*key));
}

void KeyWatchdog::post_raw_key_event(const SimEvent& event) {
  // Held through building and posting, so set_raw_post cannot swap the tap or the source halfway
  // through a key-up.
  std::lock_guard lock(raw_mutex_);
  if (!raw_tap_) return;
  auto built = inputsim::macos::build_sim_event(event, raw_source_, platform_);
  if (built) platform_.post(*raw_tap_, **built);  // a failure is dropped unreported
}

void KeyWatchdog::set_raw_post(std::optional<inputsim::platform::TapLocation> tap,
                               std::shared_ptr<inputsim::platform::EventSource> source) {
  std::lock_guard lock(raw_mutex_);
  raw_tap_ = tap;
  raw_source_ = std::move(source);
}

std::optional<TimePoint> KeyWatchdog::held_since(const HeldKey& key) const {
  std::lock_guard lock(keys_mutex_);
  auto it = keys_down_.find(key);
  if (it == keys_down_.end()) return std::nullopt;
  return it->second;
}

size_t KeyWatchdog::held_count() const {
  std::lock_guard lock(keys_mutex_);
  return keys_down_.size();
}

KeyWatchdog& key_watchdog() {
  // Never destroyed: work for it may still be queued when the process ends.
  static KeyWatchdog* watchdog =
      new KeyWatchdog(inputsim::platform::default_input_platform(),
                      inputsim::platform::main_queue(), [] { return std::chrono::steady_clock::now(); });
  return *watchdog;
}

void record_key_down(const HeldKey& key, bool down) { key_watchdog().record_key_down(key, down); }
void fix_key_down_timeout(bool at_exit) { key_watchdog().fix_key_down_timeout(at_exit); }
void fix_key_down_timeout_at_exit() { key_watchdog().fix_key_down_timeout_at_exit(); }
void release_held_keys_at_exit() { key_watchdog().release_held_keys_at_exit(); }

}  // namespace libquorvane::server::input_service
