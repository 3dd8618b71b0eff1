#include "src/privacy_mode/privacy_mode.h"

#include <gtest/gtest.h>

#include <vector>

namespace libquorvane::privacy_mode {
namespace {

struct Call {
  std::string key;
  int32_t conn_id;
  ipc::PrivacyModeState state;
};

// Fails each call with a fixed error, so a test can tell that the implementation's own result came
// back through the registry. The calls vector is borrowed and must be alive whenever
// turn_off_privacy runs.
class RecordingImpl final : public PrivacyModeImpl {
 public:
  RecordingImpl(std::string key, std::vector<Call>* calls) : key_(std::move(key)), calls_(calls) {}
  tl::expected<void, std::string> turn_off_privacy(int32_t conn_id,
                                                   ipc::PrivacyModeState state) override {
    calls_->push_back({key_, conn_id, state});
    return tl::unexpected(std::string("not supported"));
  }
  std::string get_impl_key() const override { return key_; }

 private:
  std::string key_;
  std::vector<Call>* calls_;
};

// Registers a creator that counts the implementations it made.
void register_counting(PrivacyModeRegistry& registry, const std::string& key, int* created,
                       std::vector<Call>* calls) {
  // The lambda copies the two pointers, not what they point to, so the counter and vector must be
  // alive whenever the registry runs the creator.
  registry.register_creator(key, [created, calls](std::string_view k) {
    ++*created;
    return std::make_unique<RecordingImpl>(std::string(k), calls);
  });
}

TEST(PrivacyMode, WithoutCreatorsNothingBecomesActive) {
  PrivacyModeRegistry registry;
  registry.switch_impl("some-key");
  registry.switch_impl("");
  EXPECT_EQ(registry.active_key(), std::nullopt);
  EXPECT_EQ(registry.turn_off(0, ipc::PrivacyModeState::OffByPeer), std::nullopt);
}

TEST(PrivacyMode, CreatorForTheDefaultKeyIsActiveFromFirstUse) {
  PrivacyModeRegistry registry;
  std::vector<Call> calls;
  int created = 0;
  register_counting(registry, "", &created, &calls);
  auto result = registry.turn_off(0, ipc::PrivacyModeState::OffByPeer);
  // Two layers: the outer optional says whether an implementation was active, the inner expected
  // holds what it returned.
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());  // the implementation's own error comes back
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].conn_id, 0);
  EXPECT_EQ(calls[0].state, ipc::PrivacyModeState::OffByPeer);
  EXPECT_EQ(created, 1);
}

TEST(PrivacyMode, SwitchingKeepsReplacesOrLeavesTheActiveOne) {
  PrivacyModeRegistry registry;
  std::vector<Call> calls;
  int created_a = 0;
  int created_b = 0;
  register_counting(registry, "a", &created_a, &calls);
  register_counting(registry, "b", &created_b, &calls);
  registry.switch_impl("a");
  EXPECT_EQ(registry.active_key(), "a");
  registry.switch_impl("a");
  EXPECT_EQ(created_a, 1) << "same key keeps the active implementation";
  registry.switch_impl("b");
  EXPECT_EQ(registry.active_key(), "b");
  // No creator exists for "c", so "b" stays active and, as created_b shows next, is not built
  // again.
  registry.switch_impl("c");
  EXPECT_EQ(registry.active_key(), "b") << "a key without creator changes nothing";
  EXPECT_EQ(created_b, 1);
}

// A key present with an empty value gives an empty string; nullopt is kept for a key that is
// missing.
TEST(PrivacyMode, KeyIsFoundInAnOptionMap) {
  EXPECT_EQ(find_privacy_mode_impl_key({{"privacy-mode-impl-key", "x"}, {"a", "b"}}), "x");
  EXPECT_EQ(find_privacy_mode_impl_key({{"privacy-mode-impl-key", ""}}), "");
  EXPECT_EQ(find_privacy_mode_impl_key({{"a", "b"}}), std::nullopt);
}

}  // namespace
}  // namespace libquorvane::privacy_mode
