#include "libs/inputsim/src/macos/sim_event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>

#include "libs/inputsim/src/platform/recording_platform.h"

namespace inputsim::macos {
namespace {

using platform::EventType;
using platform::RecordingPlatform;
using platform::SourceState;

// Zero would not do as the marker, because 0x00 is a real code, the one that named key 76 maps to.
constexpr int kNone = -1;

TEST(SimKeyTable, EveryNamedKey) {
  // By number, as read from the kVK list; kNone where the key has no code.
  constexpr int kCodes[kSimKeyNamedCount] = {
      0x3A, 0x3D, 0x33, 0x39, 0x3B, 0x3E, 0x75, 0x7D, 0x77, 0x35,
      0x7A, 0x6D, 0x67, 0x6F, 0x69, 0x6B, 0x71, 0x6A, 0x40, 0x4F,
      0x50, 0x5A, kNone, kNone, kNone, kNone, 0x78, 0x63, 0x76, 0x60,
      0x61, 0x62, 0x64, 0x65, 0x73, 0x7B, 0x37, 0x36, 0x79, 0x74,
      0x24, 0x7C, 0x38, 0x3C, 0x31, 0x30, 0x7E, kNone, kNone, kNone,
      0x47, 0x32, 0x12, 0x13, 0x14, 0x15, 0x17, 0x16, 0x1A, 0x1C,
      0x19, 0x1D, 0x1B, 0x18, 0x0C, 0x0D, 0x0E, 0x0F, 0x11, 0x10,
      0x20, 0x22, 0x1F, 0x23, 0x21, 0x1E, 0x00, 0x01, 0x02, 0x03,
      0x05, 0x04, 0x26, 0x28, 0x25, 0x29, 0x27, 0x2A, 0x0A, 0x5E,
      0x5D, kNone, 0x06, 0x07, 0x08, 0x09, 0x0B, 0x2D, 0x2E, 0x2B,
      0x2F, 0x2C, 0x72, 0x4C, 0x4E, 0x45, 0x43, 0x4B, 0x41, 0x51,
      0x5F, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5B,
      0x5C, 0x48, 0x49, 0x4A, 0x68, 0x66, kNone, kNone, kNone, 0x3F,
      0x6E, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,
      kNone, kNone, kNone, kNone, kNone,
  };
  // 120 of the names have a code (a short table, padded with 0x00, counts more).
  static_assert(
      std::count_if(std::begin(kCodes), std::end(kCodes), [](int c) { return c != kNone; }) == 120);
  for (int n = 0; n < kSimKeyNamedCount; ++n) {
    SCOPED_TRACE(n);
    auto code = sim_key_to_virtual_code(SimKey{SimKey::Named{static_cast<uint8_t>(n)}});
    if (kCodes[n] == kNone) {
      EXPECT_FALSE(code.has_value());
    } else {
      ASSERT_TRUE(code.has_value());
      EXPECT_EQ(*code, kCodes[n]);
    }
  }
  EXPECT_FALSE(sim_key_to_virtual_code(SimKey{SimKey::Named{145}}).has_value());
  EXPECT_EQ(sim_key_to_virtual_code(SimKey{SimKey::KeyCode{0x1007B}}), 0x7B);
}

TEST(KeyUpFlagMask, Codes) {
  struct Case {
    const char* name;
    std::vector<uint16_t> codes;
    // Empty for codes whose flags a key up leaves as they are.
    std::optional<uint64_t> mask;
  };
  const Case kCases[] = {
      {"function keys and friends",
       {64, 71, 79, 80, 96, 97, 98, 99, 100, 101, 103, 105, 106, 107, 109, 111, 113, 115, 116,
        117, 118, 119, 120, 121, 122, 129, 130, 131, 144, 145},
       0x7F0100},
      {"help", {114}, 0x3F0100},
      {"arrows", {123, 124, 125, 126}, 0x5F0100},
      {"untouched",
       {0, 0x24, 63, 65, 70, 72, 78, 81, 95, 102, 104, 108, 110, 112, 127, 128, 132, 143, 146,
        0xFFFF},
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (uint16_t code : c.codes) {
      SCOPED_TRACE(code);
      EXPECT_EQ(key_up_flag_mask(code), c.mask);
      platform::Event event;
      // With all 64 bits set, masking gives the mask itself, and a code without a mask must leave
      // every bit standing.
      event.flags = 0xFFFFFFFFFFFFFFFFULL;
      mask_key_up_flags(event, code);
      EXPECT_EQ(event.flags, c.mask.value_or(0xFFFFFFFFFFFFFFFFULL));
    }
  }
}

class BuildSimEventTest : public ::testing::Test {
 protected:
  // The test keeps no hold on the source it creates here, so live_sources() has to be back at 0
  // once the call is over, whether it built an event or failed.
  tl::expected<std::unique_ptr<platform::Event>, SimulateError> build(const SimEvent& event) {
    return build_sim_event(event, platform_.create_event_source(SourceState::CombinedSession),
                           platform_);
  }
  void TearDown() override { EXPECT_EQ(platform_.live_sources(), 0); }  // every path released

  // Googletest makes a new fixture object for each test, so flags, pointer and failures set in one
  // test do not reach the next.
  RecordingPlatform platform_;
};

TEST_F(BuildSimEventTest, KeyEvents) {
  // The low 24 bits are set on each created event so that cleared bits show: 0xFFFFFF & 0x5F0100
  // gives 0x5F0100 for the left arrow going up.
  constexpr uint64_t kAll = 0xFFFFFF;
  platform_.set_created_event_flags(kAll);
  struct Case {
    const char* name;
    SimEvent event;
    std::optional<EventType> type;  // none: SimulateError
    uint16_t code;
    uint64_t flags;
  };
  using KD = SimEvent::KeyDown;
  using KU = SimEvent::KeyUp;
  // Masks apply to key up alone, so 0x7B going down keeps kAll. The named rows use both lookups:
  // 102 maps to 0x72, which is 114, and its key up gets the help mask 0x3F0100. Of the raw kinds
  // tried, 4 builds an event while 1 and 5 are refused.
  const Case kCases[] = {
      {"raw left arrow up loses numpad and fn", {KU{SimKey{SimKey::RawKey{4, 0x7B}}}},
       EventType::KeyUp, 0x7B, 0x5F0100},
      {"raw down keeps flags", {KD{SimKey{SimKey::RawKey{4, 0x7B}}}}, EventType::KeyDown, 0x7B, kAll},
      {"raw up of a letter keeps flags", {KU{SimKey{SimKey::RawKey{4, 0x00}}}}, EventType::KeyUp,
       0x00, kAll},
      {"raw of kind 1", {KU{SimKey{SimKey::RawKey{1, 0x7B}}}}, std::nullopt, 0, 0},
      {"raw of kind 5", {KD{SimKey{SimKey::RawKey{5, 0x00}}}}, std::nullopt, 0, 0},
      {"named 22 has no code", {KD{SimKey{SimKey::Named{22}}}}, std::nullopt, 0, 0},
      {"named 76 is A", {KD{SimKey{SimKey::Named{76}}}}, EventType::KeyDown, 0x00, kAll},
      {"named 102 up is help", {KU{SimKey{SimKey::Named{102}}}}, EventType::KeyUp, 0x72, 0x3F0100},
      {"key code", {KU{SimKey{SimKey::KeyCode{0x7A}}}}, EventType::KeyUp, 0x7A, 0x7F0100},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto built = build(c.event);
    if (!c.type) {
      EXPECT_FALSE(built.has_value());
      // Checked here as well as in TearDown, so that a leak is reported under the name of its
      // case.
      EXPECT_EQ(platform_.live_sources(), 0);
      continue;
    }
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ((*built)->type, *c.type);
    EXPECT_EQ((*built)->key_code, c.code);
    EXPECT_EQ((*built)->flags, c.flags);
    EXPECT_EQ(platform_.live_sources(), 0);
  }
}

TEST_F(BuildSimEventTest, PointerEvents) {
  // Button events take their location from this pointer position. MoveTo ignores it and carries
  // its own coordinates, which may be negative or far off the screen.
  platform_.set_pointer({12.5, 40});
  struct Case {
    const char* name;
    SimEvent event;
    std::optional<EventType> type;
    platform::Point location;
  };
  const Case kCases[] = {
      {"left down", {SimEvent::ButtonDown{InputMouseButton::Left}}, EventType::LeftMouseDown,
       {12.5, 40}},
      {"left up", {SimEvent::ButtonUp{InputMouseButton::Left}}, EventType::LeftMouseUp, {12.5, 40}},
      {"right down", {SimEvent::ButtonDown{InputMouseButton::Right}}, EventType::RightMouseDown,
       {12.5, 40}},
      {"right up", {SimEvent::ButtonUp{InputMouseButton::Right}}, EventType::RightMouseUp,
       {12.5, 40}},
      {"middle fails", {SimEvent::ButtonDown{InputMouseButton::Middle}}, std::nullopt, {}},
      {"back fails", {SimEvent::ButtonUp{InputMouseButton::Back}}, std::nullopt, {}},
      {"move", {SimEvent::MoveTo{-3.25, 1e6}}, EventType::MouseMoved, {-3.25, 1e6}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto built = build(c.event);
    if (!c.type) {
      EXPECT_FALSE(built.has_value());
      continue;
    }
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ((*built)->type, *c.type);
    EXPECT_EQ((*built)->location, c.location);
    // Stays 0 for the right button too; the event type alone tells the buttons apart.
    EXPECT_EQ((*built)->mouse_button, 0u);
  }
}

TEST_F(BuildSimEventTest, ScrollDeltasMustFitThirtyTwoBits) {
  // Held in 64 bits so that kMax + 1 and kMin - 1 are the ordinary values 2147483648 and
  // -2147483649 and not a signed overflow.
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    const char* name;
    int64_t dx;
    int64_t dy;
    bool ok;
  };
  const Case kCases[] = {
      {"largest", kMax, kMax, true},   {"smallest", kMin, kMin, true},
      {"dx too large", kMax + 1, 0, false}, {"dy too large", 0, kMax + 1, false},
      {"dy too small", 0, kMin - 1, false}, {"plain", 3, -7, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto built = build({SimEvent::Scroll{c.dx, c.dy}});
    ASSERT_EQ(built.has_value(), c.ok);
    if (!c.ok) continue;
    const auto& e = **built;
    EXPECT_EQ(e.type, EventType::ScrollWheel);
    EXPECT_EQ(e.scroll_unit, platform::ScrollUnit::Pixel);
    EXPECT_EQ(e.wheel_count, 2u);
    // The vertical delta comes first: Scroll{3, -7} becomes the wheels -7, 3 and an unused 0.
    EXPECT_EQ(e.wheels[0], c.dy);
    EXPECT_EQ(e.wheels[1], c.dx);
    EXPECT_EQ(e.wheels[2], 0);
  }
}

TEST_F(BuildSimEventTest, PlatformFailuresAreSimulateErrors) {
  struct Case {
    const char* name;
    SimEvent event;
    bool pointer_source_fails;
    bool pointer_query_fails;
    bool creation_fails;
  };
  const SimEvent down{SimEvent::ButtonDown{InputMouseButton::Left}};
  const Case kCases[] = {
      {"no source for the pointer", down, true, false, false},
      {"no pointer event", down, false, true, false},
      {"button event not made", down, false, false, true},
      {"key event not made", {SimEvent::KeyDown{SimKey{SimKey::Named{0}}}}, false, false, true},
      {"move not made", {SimEvent::MoveTo{1, 2}}, false, false, true},
      {"scroll not made", {SimEvent::Scroll{1, 2}}, false, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The pointer is looked up through a source of its own in the HidSystem state, while build()
    // creates a CombinedSession one, so this failure hits the pointer lookup and not the source
    // passed in. All three switches are set for every case, since a failure left on from the case
    // before would hide which one is at work.
    platform_.set_source_creation_fails(SourceState::HidSystem, c.pointer_source_fails);
    platform_.set_pointer_query_fails(c.pointer_query_fails);
    platform_.set_event_creation_fails(c.creation_fails);
    auto built = build(c.event);
    ASSERT_FALSE(built.has_value());
    // Each stage fails with the same text, so a caller cannot tell from it which step went wrong.
    EXPECT_EQ(fmt::format("{}", built.error()), "Could not simulate event");
    EXPECT_EQ(platform_.live_sources(), 0);
  }
  // The last case left the pointer switches off, so with creation allowed again the null source is
  // the one thing that can fail.
  platform_.set_event_creation_fails(false);
  EXPECT_FALSE(build_sim_event(down, nullptr, platform_).has_value());
}

}  // namespace
}  // namespace inputsim::macos
