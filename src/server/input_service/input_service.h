// Release of keys that stay pressed: a record of held keys with the time of each press, a
// watchdog that releases keys held for six minutes, and the release of every held key when
// the process is about to exit. Releases run on the main queue, which posts them through the
// input injector. No header of a desktop system is reached from here.
//
// Threads: any thread may record keys or run the watchdog; post_key_up runs on whatever
// thread drains the main queue. keys_down has its own lock, the injector another, the
// raw-post state a third; none is held while another is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include "libs/inputsim/src/macos/macos_impl.h"
#include "libs/inputsim/src/macos/sim_event.h"
#include "libs/inputsim/src/platform/input_platform.h"
#include "libs/inputsim/src/platform/main_queue.h"

namespace libquorvane::server::input_service {

// Control-key codes up to this one name keys of the control-key table.
inline constexpr uint64_t kMaxControlKeyCode = 9998;
inline constexpr std::chrono::milliseconds kHoldLimit{360000};

struct HeldKey {
  struct Raw {
    uint16_t kind = 0;
    uint16_t code = 0;
    bool operator==(const Raw&) const = default;
  };
  struct Code {
    uint64_t code = 0;
    bool operator==(const Code&) const = default;
  };
  std::variant<Raw, Code> value;
  bool operator==(const HeldKey&) const = default;
};

struct HeldKeyHash {
  size_t operator()(const HeldKey& key) const;
};

class KeyWatchdog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The platform and the queue outlive the watchdog, and the queue runs none of its work
  // after it is gone.
  KeyWatchdog(inputsim::platform::InputPlatform& platform, inputsim::platform::MainQueue& queue,
              Clock clock);

  void record_key_down(const HeldKey& key, bool down);
  // Hands every due key (every key when at_exit) to the main queue for its key-up.
  void fix_key_down_timeout(bool at_exit);
  // The exit release; only the first call does anything.
  void fix_key_down_timeout_at_exit();
  // The exit release, then the main queue drained here so that the key-ups are posted
  // before the process ends.
  void release_held_keys_at_exit();

  // Main-queue work: posts the key-up of one released key.
  void post_key_up(const HeldKey& key);
  void post_raw_key_event(const inputsim::macos::SimEvent& event);
  // Where raw keys are posted; unset (the start) drops them.
  void set_raw_post(std::optional<inputsim::platform::TapLocation> tap,
                    std::shared_ptr<inputsim::platform::EventSource> source);

  // The press time of a held key; none when it is not held.
  std::optional<std::chrono::steady_clock::time_point> held_since(const HeldKey& key) const;
  size_t held_count() const;

 private:
  inputsim::macos::macos_impl::InputInjector& injector_locked();  // REQUIRES: injector_mutex_

  inputsim::platform::InputPlatform& platform_;
  inputsim::platform::MainQueue& queue_;
  Clock clock_;

  mutable std::mutex keys_mutex_;  // guards keys_down_
  std::unordered_map<HeldKey, std::chrono::steady_clock::time_point, HeldKeyHash> keys_down_;

  std::mutex injector_mutex_;  // guards injector_, created on first use
  std::optional<inputsim::macos::macos_impl::InputInjector> injector_;

  std::mutex raw_mutex_;  // guards raw_tap_ and raw_source_
  std::optional<inputsim::platform::TapLocation> raw_tap_;
  std::shared_ptr<inputsim::platform::EventSource> raw_source_;

  std::atomic<bool> exited_{false};
};

// The process-wide watchdog on the default platform, the main queue and the monotonic clock.
KeyWatchdog& key_watchdog();

// Calls on the process-wide watchdog.
void record_key_down(const HeldKey& key, bool down);
void fix_key_down_timeout(bool at_exit);
void fix_key_down_timeout_at_exit();
void release_held_keys_at_exit();

}  // namespace libquorvane::server::input_service
