#include "src/server/input_service/input_service.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "libs/inputsim/src/platform/recording_platform.h"
#include "src/common/jobs.h"
#include "tests/test_support.h"

namespace libquorvane::server::input_service {
namespace {

using namespace std::chrono_literals;
using inputsim::platform::EventType;
using inputsim::platform::RecordingPlatform;
using inputsim::platform::TapLocation;
using quorvane::testing::LogCapture;
using TimePoint = std::chrono::steady_clock::time_point;

HeldKey code_key(uint64_t code) { return HeldKey{HeldKey::Code{code}}; }
HeldKey raw_key(uint16_t kind, uint16_t code) { return HeldKey{HeldKey::Raw{kind, code}}; }

// A watchdog over a recording platform, its own main queue and a clock the test moves.
class KeyWatchdogTest : public ::testing::Test {
 protected:
  // The watchdog keeps a clock that reads this fixture. It is therefore declared last, so that the
  // platform, queue, time and hook exist before it and are destroyed after it.
  KeyWatchdogTest() : watchdog_(platform_, queue_, [this] { return now(); }) {}

  TimePoint now() {
    // The hook is taken out of on_now_ before it runs, so a clock reading made inside the hook
    // does not start it again. The time is returned afterwards and includes any change the hook
    // made to now_.
    if (on_now_) std::exchange(on_now_, nullptr)();
    return now_;
  }
  // Drains first, because released keys sit in the queue until then and posted would miss them.
  std::vector<RecordingPlatform::Posted> key_ups() {
    queue_.drain();
    return platform_.posted();
  }

  RecordingPlatform platform_;
  inputsim::platform::MainQueue queue_;
  TimePoint now_ = TimePoint{} + 1000h;
  std::function<void()> on_now_;  // runs once, at the next reading of the clock
  KeyWatchdog watchdog_;
};

TEST_F(KeyWatchdogTest, KeysAreReleasedAfterSixMinutes) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds held;
    bool released;
  };
  // The limit is 6 minutes, or 360000ms, and is inclusive: one nanosecond less still counts as
  // held. With -5min the clock goes back after the press, so the age would be negative; it is
  // taken as zero and the key stays.
  const Case kCases[] = {
      {"just pressed", 0ms, false},
      {"a millisecond short", 359999ms, false},
      {"a nanosecond short of the limit", 360000ms - 1ns, false},
      {"at the limit", 360000ms, true},
      {"long ago", 24h, true},
      {"pressed in the future counts as zero", -5min, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingPlatform platform;
    inputsim::platform::MainQueue queue;
    TimePoint t = TimePoint{} + 1000h;
    KeyWatchdog watchdog(platform, queue, [&] { return t; });
    watchdog.record_key_down(code_key(3), true);
    t += c.held;
    watchdog.fix_key_down_timeout(false);
    EXPECT_EQ(watchdog.held_count(), c.released ? 0u : 1u);
    // One release means one queued job, and the platform sees the event only after the drain
    // below.
    EXPECT_EQ(queue.pending(), c.released ? 1u : 0u);
    queue.drain();
    EXPECT_EQ(platform.posted().size(), c.released ? 1u : 0u);
  }
}

TEST_F(KeyWatchdogTest, AtExitEveryKeyIsReleasedOnce) {
  watchdog_.record_key_down(code_key(3), true);
  // At exit the first key is 1ms short of the limit and the second has just been pressed, so
  // neither would time out; both must go regardless of age.
  now_ += 359999ms;
  watchdog_.record_key_down(code_key(45), true);
  LogCapture log;
  watchdog_.fix_key_down_timeout_at_exit();
  EXPECT_EQ(watchdog_.held_count(), 0u);
  EXPECT_EQ(queue_.pending(), 2u);  // handed over, not yet posted
  EXPECT_TRUE(log.contains("fix_key_down_timeout_at_exit"));
  const size_t lines = log.lines().size();

  // The exit release works once per watchdog. A key recorded after it stays held, and the second
  // call does not even log.
  watchdog_.record_key_down(code_key(4), true);
  watchdog_.fix_key_down_timeout_at_exit();  // the second call does nothing
  EXPECT_EQ(log.lines().size(), lines);
  EXPECT_EQ(watchdog_.held_count(), 1u);

  auto posted = key_ups();
  ASSERT_EQ(posted.size(), 2u);
  // Compared as a set, so the test does not depend on the order in which held keys are released.
  std::set<uint16_t> codes;
  for (const auto& p : posted) codes.insert(p.event.key_code);
  EXPECT_EQ(codes, (std::set<uint16_t>{0x39, 0x3A}));
}

TEST_F(KeyWatchdogTest, ReleaseAtExitDrainsTheQueue) {
  watchdog_.record_key_down(code_key(27), true);
  // Unlike fix_key_down_timeout_at_exit, which leaves its jobs queued, this call also drains, so
  // the event is posted by the time it returns.
  watchdog_.release_held_keys_at_exit();
  EXPECT_EQ(queue_.pending(), 0u);
  ASSERT_EQ(platform_.posted().size(), 1u);
  EXPECT_EQ(platform_.posted()[0].event.key_code, 0x24);
}

TEST_F(KeyWatchdogTest, WhatEachHeldKeyPosts) {
  struct Case {
    const char* name;
    HeldKey key;
    std::optional<uint16_t> posted_code;  // none: nothing posted
    const char* log_line;                 // nullptr: nothing logged
  };
  // Codes without an entry post and log nothing, yet the key is still dropped from the held ones.
  // Cancel differs: it has an entry without a usable code, so an event with 0xFFFF is posted. The
  // value 1 << 32 | 3 would turn into 3, caps lock, if the code were cut to 32 bits.
  const Case kCases[] = {
      {"caps lock", code_key(3), 0x39, "Fixed CapsLock timeout"},
      {"second Alt", code_key(45), 0x3A, "Fixed Alt timeout"},
      {"cancel has no code", code_key(43), 0xFFFF, "Fixed Cancel timeout"},
      {"right alt", code_key(75), 0x3D, "Fixed RightAlt timeout"},
      {"no entry", code_key(76), std::nullopt, nullptr},
      {"zero", code_key(0), std::nullopt, nullptr},
      {"above the control keys", code_key(9999), std::nullopt, nullptr},
      {"far above", code_key(uint64_t{1} << 32 | 3), std::nullopt, nullptr},
      {"raw without tap", raw_key(4, 0x7B), std::nullopt, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingPlatform platform;
    inputsim::platform::MainQueue queue;
    KeyWatchdog watchdog(platform, queue, [] { return TimePoint{}; });
    watchdog.record_key_down(c.key, true);
    LogCapture log;
    // The clock stands still, so each key has age zero; passing true releases it anyway.
    watchdog.fix_key_down_timeout(true);
    EXPECT_EQ(watchdog.held_count(), 0u);
    queue.drain();
    const auto posted = platform.posted();
    if (c.posted_code) {
      ASSERT_EQ(posted.size(), 1u);
      EXPECT_EQ(posted[0].tap, TapLocation::Hid);
      EXPECT_EQ(posted[0].event.type, EventType::KeyUp);
      EXPECT_EQ(posted[0].event.key_code, *c.posted_code);
      EXPECT_EQ(posted[0].event.source_user_data, 100);
      EXPECT_EQ(posted[0].event.flags, 0u);
    } else {
      EXPECT_TRUE(posted.empty());
    }
    std::vector<std::string> messages;
    for (const auto& line : log.lines()) messages.push_back(line.message);
    if (c.log_line) {
      EXPECT_EQ(messages, std::vector<std::string>{c.log_line});
      EXPECT_EQ(log.lines()[0].level, zel_common::log::Level::Debug);
      EXPECT_EQ(log.lines()[0].target, "libquorvane::server::input_service");
    } else {
      EXPECT_TRUE(messages.empty());
    }
  }
}

// The log line appears although no event source could be made, so it tells that a release was
// tried, not that a key-up was posted.
TEST_F(KeyWatchdogTest, ControlKeyWithoutEventSourceIsLoggedNotPosted) {
  platform_.set_source_creation_fails(inputsim::platform::SourceState::CombinedSession, true);
  watchdog_.record_key_down(code_key(3), true);
  LogCapture log;
  watchdog_.fix_key_down_timeout(true);
  EXPECT_TRUE(key_ups().empty());
  EXPECT_TRUE(log.contains("Fixed CapsLock timeout"));
}

// Raw keys need a tap and source from set_raw_post. Events are created here with flags 0xFFFFFF
// but posted with 0x5F0100, so the raw path must not pass the created flags through unchanged.
TEST_F(KeyWatchdogTest, RawKeysPostThroughTheRawTapOnceSet) {
  watchdog_.set_raw_post(TapLocation::Session,
                         platform_.create_event_source(inputsim::platform::SourceState::HidSystem));
  platform_.set_created_event_flags(0xFFFFFF);
  watchdog_.record_key_down(raw_key(4, 0x7B), true);
  watchdog_.record_key_down(raw_key(1, 0x00), true);  // not a virtual code: built and dropped
  watchdog_.fix_key_down_timeout(true);
  auto posted = key_ups();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].tap, TapLocation::Session);
  EXPECT_EQ(posted[0].event.key_code, 0x7B);
  EXPECT_EQ(posted[0].event.flags, 0x5F0100u);
  EXPECT_EQ(posted[0].event.source_user_data, 0);  // the builder does not mark
  EXPECT_EQ(watchdog_.held_count(), 0u);
  // Clearing the raw tap must also let go of the source handed over above, which brings the live
  // count to zero.
  watchdog_.set_raw_post(std::nullopt, nullptr);
  EXPECT_EQ(platform_.live_sources(), 0);
}

// The second press at minute 5 replaces the first time. At minute 10 the key's age is 5 and it
// stays; at minute 11 it is 6 and the key goes. Counted from the first press, it would already be
// gone at minute 10.
TEST_F(KeyWatchdogTest, PressingAgainRestartsTheSixMinutes) {
  const HeldKey key = code_key(3);
  watchdog_.record_key_down(key, true);
  now_ += 5min;
  watchdog_.record_key_down(key, true);
  EXPECT_EQ(watchdog_.held_since(key), now_);
  now_ += 5min;
  watchdog_.fix_key_down_timeout(false);
  EXPECT_EQ(watchdog_.held_count(), 1u);
  now_ += 1min;
  watchdog_.fix_key_down_timeout(false);
  EXPECT_EQ(watchdog_.held_count(), 0u);

  watchdog_.record_key_down(raw_key(4, 1), true);
  watchdog_.record_key_down(raw_key(4, 1), false);
  watchdog_.record_key_down(raw_key(4, 2), false);  // not held: nothing to remove
  EXPECT_EQ(watchdog_.held_count(), 0u);
}

TEST_F(KeyWatchdogTest, KeyPressedAgainDuringTheReleaseKeepsItsNewPress) {
  const HeldKey key = code_key(3);
  watchdog_.record_key_down(key, true);
  now_ += 6min;
  // Between the copy and the erase, the key is released and pressed again.
  on_now_ = [&] {
    watchdog_.record_key_down(key, false);
    now_ += 1ms;
    watchdog_.record_key_down(key, true);
  };
  // The hook runs at the first clock reading in this call, when the old press is over 6 minutes
  // old. Erasing by key alone would lose the new press; the entry must go only if it is still the
  // one found expired. Reading the clock under a non-recursive lock that record_key_down also
  // takes would hang here.
  watchdog_.fix_key_down_timeout(false);
  EXPECT_EQ(watchdog_.held_since(key), now_);
}

}  // namespace
}  // namespace libquorvane::server::input_service

namespace libquorvane::server::input_service {
namespace {

// The process's jobs release through the process-wide watchdog and leave nothing queued.
// Without a display, so that no key-up reaches the desktop of whoever runs the tests. The
// release at exit happens once per process, so it runs in a child of its own; the child
// exits with 0 when everything it checked held, else prints what failed.
TEST(ProcessJobs, ReleaseHeldKeysReleasesAndDrains) {
  EXPECT_EXIT(
      {
        quorvane::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
        record_key_down(code_key(3), true);
        record_key_down(raw_key(4, 0x7B), true);
        const size_t held_before = key_watchdog().held_count();
        LogCapture log;
        common::process_jobs().release_held_keys();
        const size_t held_after = key_watchdog().held_count();
        const size_t pending = inputsim::platform::main_queue().pending();
        const bool logged = log.contains("fix_key_down_timeout_at_exit") &&
                            log.contains("Fixed CapsLock timeout");
        const bool ok = held_before == 2 && held_after == 0 && pending == 0 && logged;
        if (!ok) {
          std::fprintf(stderr, "held before %zu, after %zu, pending %zu, logged %d\n",
                       held_before, held_after, pending, logged);
        }
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace libquorvane::server::input_service
