#include "src/ipc/handler.h"

#include <gtest/gtest.h>

#include <set>

#include "libs/zel_common/src/config_paths.h"
#include "src/ipc/data_json.h"
#include "src/rendezvous_mediator/rendezvous_mediator.h"
#include "tests/test_support.h"

namespace libquorvane::ipc {
namespace {

using quorvane::testing::LogCapture;
using quorvane::testing::ScopedEnv;
using quorvane::testing::TempDir;

// The store is process-wide; every test gets a home of its own before it touches it.
class Handler : public ::testing::Test {
 protected:
  TempDir home_;
  ScopedEnv env_{"HOME", home_.path().native()};
};

TEST_F(Handler, OptionsSetIsAcknowledgedBeforeTheChangeIsActedOn) {
  for (auto& f : rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS) f = false;
  LogCapture log;
  auto outcome = handle_message(
      Data::Options{zel_common::config::OptionMap{{"custom-rendezvous-server", "10.9.8.7"}}});
  ASSERT_TRUE(outcome.reply.has_value());
  EXPECT_EQ(*outcome.reply, Data(Data::Options{std::nullopt}));
  EXPECT_FALSE(rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS[0].load());
  EXPECT_FALSE(log.contains("server restart"));
  ASSERT_TRUE(outcome.after_reply);
  outcome.after_reply();
  EXPECT_TRUE(rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS[0].load());
  EXPECT_TRUE(rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS[1].load());
  EXPECT_TRUE(log.contains("server restart"));
}

TEST_F(Handler, QueryOnlyAndUnknownConfigNamesChangeNothingAndLogNothing) {
  LogCapture log;
  for (const char* name : {"hide_cm", "rendezvous_servers", "rendezvous_server", "fingerprint",
                           "trusted-devices", "no-such-name"}) {
    SCOPED_TRACE(name);
    auto outcome = handle_message(Data::Config{name, std::string("v")});
    EXPECT_FALSE(outcome.reply.has_value());
    EXPECT_FALSE(outcome.after_reply);
  }
  EXPECT_TRUE(log.lines().empty());
  auto unknown = handle_message(Data::Config{"no-such-name", std::nullopt});
  EXPECT_EQ(unknown.reply, Data(Data::Config{"no-such-name", std::nullopt}));
}

TEST_F(Handler, IgnoredVariantsHaveNoEffectAndNoReply) {
  // The 29 variants the service does not serve, and the four that come with the jobs.
  const auto kIgnored = quorvane::testing::fixture_lines("ipc/ignored.txt");
  ASSERT_FALSE(kIgnored.empty());
  std::set<size_t> variants;
  LogCapture log;
  for (const auto& [line, payload] : kIgnored) {
    SCOPED_TRACE(payload);
    auto message = data_from_json(payload);
    ASSERT_TRUE(message.has_value()) << message.error().message;
    variants.insert(message->index());
    auto outcome = handle_message(std::move(*message));
    EXPECT_FALSE(outcome.reply.has_value());
    EXPECT_FALSE(outcome.after_reply);
  }
  EXPECT_EQ(variants.size(), 33u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Handler, HideCmIsAnsweredOnlyForACustomClient) {
  auto hide_cm = [] { return handle_message(Data::Config{"hide_cm", std::nullopt}).reply; };
  EXPECT_EQ(hide_cm(), Data(Data::Config{"hide_cm", std::nullopt}));

  const std::string saved = zel_common::config::APP_NAME.get();
  zel_common::config::APP_NAME.set("Acme Remote");
  EXPECT_EQ(hide_cm(), Data(Data::Config{"hide_cm", std::string("false")}));
  auto set = handle_message(
      Data::Options{zel_common::config::OptionMap{{"approve-mode", "password"},
                                                  {"verification-method", "use-permanent-password"},
                                                  {"allow-hide-cm", "Y"}}});
  if (set.after_reply) set.after_reply();
  EXPECT_EQ(hide_cm(), Data(Data::Config{"hide_cm", std::string("true")}));
  zel_common::config::APP_NAME.set(saved);
}

TEST_F(Handler, PathsThatAreNotUtf8PrintAsNothing) {
  EXPECT_EQ(path_to_str("/tmp/a b"), "/tmp/a b");
  EXPECT_EQ(path_to_str("/tmp/\xff"), std::nullopt);
}

}  // namespace
}  // namespace libquorvane::ipc
