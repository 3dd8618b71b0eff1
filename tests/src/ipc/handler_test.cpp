#include "src/ipc/handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "libs/rezir/src/common/hwcodec.h"
#include "libs/zel_common/src/config/config_paths.h"
#include "libs/zel_common/src/config/options.h"
#include "src/ipc/connection_loop.h"
#include "src/ipc/data_json.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/rendezvous_mediator/rendezvous_mediator.h"
#include "tests/libs/zel_common/config/store_fixture.h"
#include "tests/src/common/exit_child.h"
#include "tests/src/common/fake_jobs.h"
#include "tests/src/platform/fake_platform.h"
#include "tests/test_support.h"

namespace libquorvane::ipc {
namespace {

using quorvane::testing::LogCapture;
using quorvane::testing::ScopedEnv;
using quorvane::testing::TempDir;

namespace cfg = zel_common::config;

// A handler over a store of its own. HOME points at an empty directory that must stay
// empty: anything written there came through the process-wide store.
class Handler : public ::testing::Test {
 protected:
  // The destructor body runs before any member is destroyed, so home_ still exists here and the
  // check covers everything the test did, callbacks included.
  ~Handler() override {
    EXPECT_TRUE(std::filesystem::is_empty(home_.path())) << "the global store was used";
  }

  // The ipc:: qualifier reaches the free function; a bare name would find this one-argument member
  // first and not compile. All calls share context_, so a later message sees what an earlier one
  // stored.
  HandlerOutcome handle_message(Data message) {
    return ipc::handle_message(context_, std::move(message));
  }

  // Members are built in the order declared: home_ has to exist before env_ reads its path, and
  // HOME has to be redirected before the store and the objects over it come up.
  TempDir home_;
  ScopedEnv env_{"HOME", home_.path().native()};
  cfg::testing::TestStore store_;
  cfg::TrustedDevices trusted_{store_.store()};
  cfg::Passwords passwords_{store_.store(), trusted_};
  cfg::RendezvousServers servers_{store_.store()};
  quorvane::testing::FakePlatform platform_;
  quorvane::testing::RecordingJobs jobs_;
  // The keeper is given a callable for its path, which puts the codec file among the test store's
  // files instead of under HOME.
  rezir::common::hwcodec::HwCodecConfigKeeper hwcodec_{[this] { return store_.file("_hwcodec"); }};
  // Declared last because it is built from the members above. Tests that depend on the instance
  // role build a context of their own.
  HandlerContext context_{store_.store(), passwords_, trusted_,          servers_,
                          platform_,      jobs_,      hwcodec_,          "/logs/quorvane",
                          common::InstanceRole{}};
};

TEST_F(Handler, OptionsSetIsAcknowledgedBeforeTheChangeIsActedOn) {
  // The flags outlive a single test, so a true left behind by an earlier one would spoil the
  // checks before and after the callback.
  for (auto& f : rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS) f = false;
  LogCapture log;
  auto outcome = handle_message(
      Data::Options{zel_common::config::OptionMap{{"custom-rendezvous-server", "10.9.8.7"}}});
  ASSERT_TRUE(outcome.reply.has_value());
  // The acknowledgement is the same variant with no value inside.
  EXPECT_EQ(*outcome.reply, Data(Data::Options{std::nullopt}));
  // Nothing may have restarted yet: at this point a real client would not have its reply.
  EXPECT_FALSE(rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS[0].load());
  EXPECT_FALSE(log.contains("server restart"));
  ASSERT_TRUE(outcome.after_reply);
  outcome.after_reply();
  EXPECT_TRUE(rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS[0].load());
  EXPECT_TRUE(rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS[1].load());
  EXPECT_TRUE(log.contains("server restart"));
}

// What a set changes is acted on: the records set ends the options guard after its
// acknowledgement, a proxy set restarts the rendezvous connection.
TEST_F(Handler, RecordsAndProxySetsActOnWhatTheyChanged) {
  // The message is a function, so the store is read when the row runs and not while the table is
  // being built.
  struct Case {
    const char* name;
    std::function<Data()> message;
    bool acknowledged;  // with the follow-up run after the reply
  };
  const Case kCases[] = {
      {"records set changing the rendezvous server",
       [this] {
         // Starts from the stored records and changes one option, so the rendezvous server is the
         // only difference the handler can find.
         cfg::Config2 config2 = store_.store().get_config2();
         config2.options["custom-rendezvous-server"] = "10.9.8.6";
         return Data(Data::SyncConfig{std::make_pair(store_.store().get_config(), config2)});
       },
       true},
      {"proxy set",
       [] { return Data(Data::Socks{cfg::Socks5Server{"socks5://127.0.0.1:1080", "u", "p"}}); },
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (auto& f : rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS) f = false;
    LogCapture log;
    auto outcome = handle_message(c.message());
    if (c.acknowledged) {
      ASSERT_TRUE(outcome.reply.has_value());
      EXPECT_EQ(*outcome.reply, Data(Data::SyncConfig{std::nullopt}));
      EXPECT_FALSE(rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS[0].load());
      ASSERT_TRUE(outcome.after_reply);
      outcome.after_reply();
    } else {
      // A proxy set gets no reply. The restart may come from the handler itself or from a
      // callback, so the callback is run only if there is one and the flag is checked after both.
      EXPECT_FALSE(outcome.reply.has_value());
      if (outcome.after_reply) outcome.after_reply();
    }
    EXPECT_TRUE(rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS[0].load());
    EXPECT_TRUE(log.contains("server restart"));
  }
}

TEST_F(Handler, QueryOnlyAndUnknownConfigNamesChangeNothingAndLogNothing) {
  LogCapture log;
  // A Config message with a value is a set, one without is a query. Each of these names is sent as
  // a set and has to be dropped silently.
  for (const char* name : {"hide_cm", "rendezvous_servers", "rendezvous_server", "fingerprint",
                           "trusted-devices", "no-such-name"}) {
    SCOPED_TRACE(name);
    auto outcome = handle_message(Data::Config{name, std::string("v")});
    EXPECT_FALSE(outcome.reply.has_value());
    EXPECT_FALSE(outcome.after_reply);
  }
  // Checked before the query below, so that only the sets count.
  EXPECT_TRUE(log.lines().empty());
  // Unlike the set, a query for an unknown name is answered, with the name and no value.
  auto unknown = handle_message(Data::Config{"no-such-name", std::nullopt});
  EXPECT_EQ(unknown.reply, Data(Data::Config{"no-such-name", std::nullopt}));
}

TEST_F(Handler, IgnoredVariantsHaveNoEffectAndNoReply) {
  // The 29 variants the service does not serve.
  const auto kIgnored = quorvane::testing::fixture_lines("ipc/ignored.txt");
  ASSERT_FALSE(kIgnored.empty());
  // Collects variant indices, not lines: two fixture lines for one variant count once, so a
  // repeated line cannot hide a missing variant.
  std::set<size_t> variants;
  LogCapture log;
  for (const auto& [line, payload] : kIgnored) {
    SCOPED_TRACE(payload);
    auto message = data_from_json(payload);
    ASSERT_TRUE(message.has_value()) << message.error().message;
    // Taken before the message is moved into the handler.
    variants.insert(message->index());
    auto outcome = handle_message(std::move(*message));
    EXPECT_FALSE(outcome.reply.has_value());
    EXPECT_FALSE(outcome.after_reply);
  }
  EXPECT_EQ(variants.size(), 29u);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(jobs_.calls().empty());
}

TEST_F(Handler, HideCmIsAnsweredOnlyForACustomClient) {
  auto hide_cm = [&] { return handle_message(Data::Config{"hide_cm", std::nullopt}).reply; };
  // Under the default application name the query comes back without a value, which differs from
  // the "false" a renamed client gets.
  EXPECT_EQ(hide_cm(), Data(Data::Config{"hide_cm", std::nullopt}));

  // The name is process-wide, so it is saved here and put back at the end. The checks between are
  // EXPECTs, which do not leave the test early when they fail.
  const std::string saved = zel_common::config::APP_NAME.get();
  zel_common::config::APP_NAME.set("Acme Remote");
  EXPECT_EQ(hide_cm(), Data(Data::Config{"hide_cm", std::string("false")}));
  // With these three options set together the answer turns from "false" to "true".
  auto set = handle_message(
      Data::Options{cfg::OptionMap{{"approve-mode", "password"},
                                                  {"verification-method", "use-permanent-password"},
                                                  {"allow-hide-cm", "Y"}}});
  if (set.after_reply) set.after_reply();
  EXPECT_EQ(hide_cm(), Data(Data::Config{"hide_cm", std::string("true")}));
  zel_common::config::APP_NAME.set(saved);
}

TEST_F(Handler, AnswersComeFromTheContextsStoreAndPlatform) {
  store_.store().set_id("123456789");
  platform_.user_name = "alice";
  EXPECT_EQ(handle_message(Data::Config{"id", std::nullopt}).reply,
            Data(Data::Config{"id", std::string("123456789")}));
  const std::string config_path = store_.file("").native();
  // The log path is the one passed to context_ and the user name the one set on the fake platform,
  // so neither can come from the real machine.
  EXPECT_EQ(handle_message(Data::SystemInfo{}).reply,
            Data(Data::SystemInfo{"log_path: /logs/quorvane, config: " + config_path +
                                  ", username: alice"}));
  // Set through a message and read back through passwords_, which shows that the handler works on
  // the object in its context.
  handle_message(Data::Config{"unlock-pin", std::string("4711")});
  EXPECT_EQ(passwords_.get_unlock_pin(), "4711");
}

TEST_F(Handler, HwCodecConfigIsServedOnlyOnceSet) {
  auto query = [this] { return handle_message(Data::HwCodecConfig{std::nullopt}); };
  auto before = query();
  EXPECT_EQ(before.reply, Data(Data::HwCodecConfig{std::nullopt}));
  auto set = handle_message(Data::HwCodecConfig{std::string(R"({"signature":3})")});
  EXPECT_FALSE(set.reply.has_value());
  EXPECT_FALSE(set.after_reply);
  // The answer is not the text that was sent: {"signature":3} returns with two empty lists added,
  // so the config is parsed and written out anew.
  EXPECT_EQ(query().reply, Data(Data::HwCodecConfig{std::string(
                               R"({"signature":3,"ram_encode":[],"ram_decode":[]})")}));
  EXPECT_TRUE(std::filesystem::exists(store_.file("_hwcodec")));
}

// Any text is a set, the empty one too: one that does not read sets the default record,
// which is served and stored from then on. Only a missing text is a query.
TEST_F(Handler, HwCodecConfigTextThatDoesNotReadSetsTheDefaultRecord) {
  const Data kDefault(
      Data::HwCodecConfig{std::string(R"({"signature":0,"ram_encode":[],"ram_decode":[]})")});
  for (const char* text : {"", "not json"}) {
    SCOPED_TRACE(text);
    std::filesystem::remove(store_.file("_hwcodec"));
    rezir::common::hwcodec::HwCodecConfigKeeper keeper{[this] { return store_.file("_hwcodec"); }};
    HandlerContext context{store_.store(), passwords_, trusted_, servers_, platform_,
                           jobs_,          keeper,     "/logs",  common::InstanceRole{}};
    auto set = ipc::handle_message(context, Data::HwCodecConfig{std::string(text)});
    EXPECT_FALSE(set.reply.has_value());
    EXPECT_TRUE(keeper.is_hwcodec_config_set_by_ipc());
    EXPECT_EQ(ipc::handle_message(context, Data::HwCodecConfig{std::nullopt}).reply, kDefault);
    EXPECT_TRUE(std::filesystem::exists(store_.file("_hwcodec")));
  }
}

TEST_F(Handler, JobMessagesGoToTheJobsWithoutAReply) {
  struct Case {
    const char* name;
    Data message;
    common::InstanceRole role;
    std::vector<std::string> calls;
  };
  // The calls are compared in order: a close releases held keys before it relaunches or exits.
  // Only the main instance relaunches; the other two roles exit with 255.
  const Case kCases[] = {
      {"close in the main instance", Data::Close{}, {false, true}, {"release_held_keys", "relaunch"}},
      {"close in a server instance", Data::Close{}, {true, false},
       {"release_held_keys", "exit_process 255"}},
      {"close in another instance", Data::Close{}, {false, false},
       {"release_held_keys", "exit_process 255"}},
      {"latency test", Data::TestRendezvousServer{}, {false, true}, {"start_latency_test"}},
      {"codec check", Data::CheckHwcodec{}, {false, true}, {"start_codec_probe"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each row, so the list holds this row's calls alone.
    quorvane::testing::RecordingJobs jobs;
    HandlerContext context{store_.store(), passwords_, trusted_, servers_, platform_,
                           jobs,           hwcodec_,   "/logs",  c.role};
    LogCapture log;
    auto outcome = ipc::handle_message(context, c.message);
    EXPECT_FALSE(outcome.reply.has_value());
    // A job may be started by the handler or by the callback; the list is compared after both have
    // had their turn.
    if (outcome.after_reply) outcome.after_reply();
    EXPECT_EQ(jobs.calls(), c.calls);
    // Compares two booleans, so the log line must appear for a close and must be absent for the
    // other messages.
    EXPECT_EQ(log.contains("Receive close message"),
              std::holds_alternative<Data::Close>(c.message.value));
  }
}

// Close in a main instance, with the process's own jobs: the application is relaunched
// through the platform, once however many Close messages come, then the process ends.
TEST_F(Handler, CloseInTheMainInstanceRelaunchesThroughThePlatformOnce) {
  cfg::testing::SettingsGuard settings;
  // A socket directory of this test's own: the relaunch removes the main socket file.
  cfg::APP_NAME.set("QuorvaneHandlerTest" + std::to_string(::getpid()));
  using quorvane::testing::FakePlatform;
  const auto run = quorvane::testing::run_until_exit([this](FakePlatform& platform) {
    common::Jobs* jobs = common::make_process_jobs(platform).release();  // lives until the exit
    HandlerContext context{store_.store(), passwords_, trusted_, servers_, platform,
                           *jobs,          hwcodec_,   "/logs",  common::InstanceRole{false, true}};
    ipc::handle_message(context, Data::Close{});
    ipc::handle_message(context, Data::Close{});
  });
  EXPECT_EQ(run.exit_status, 255);
  std::vector<std::string> names;
  for (const auto& r : run.requests) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"relaunch_app", "terminate_app"}));
  std::error_code ignored;
  std::filesystem::remove_all(cfg::ipc_directory(), ignored);
}

TEST_F(Handler, NetworkTestRunsWhenASetChangesTheDirectConnectionFlag) {
  for (auto& f : rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS) f = false;
  // Starts as true so that the hook has to run and see a cleared flag; if the test job were never
  // started, the check below would fail.
  bool restarted_before_test = true;
  // The hook runs while the job is being recorded, which lets it read the restart flag at the very
  // moment the network test starts.
  jobs_.on_call = [&](const std::string& call) {
    if (call == "start_nat_test") {
      restarted_before_test = rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS[0].load();
    }
  };
  // Acknowledged first, then the network test, then the end of the options-change guard.
  auto set = handle_message(Data::Options{
      cfg::OptionMap{{"custom-rendezvous-server", "10.9.8.7"}, {"allow-websocket", "Y"}}});
  EXPECT_EQ(set.reply, Data(Data::Options{std::nullopt}));
  EXPECT_TRUE(jobs_.calls().empty());
  ASSERT_TRUE(set.after_reply);
  set.after_reply();
  EXPECT_EQ(jobs_.calls(), std::vector<std::string>{"start_nat_test"});
  EXPECT_FALSE(restarted_before_test);
  EXPECT_TRUE(rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS[0].load());

  // A set that leaves the flag as it was starts nothing.
  auto same = handle_message(Data::Options{cfg::OptionMap{{"allow-websocket", "Y"}}});
  if (same.after_reply) same.after_reply();
  EXPECT_EQ(jobs_.calls().size(), 1u);
}

TEST_F(Handler, SocksSetTestsTheNetworkAfterItIsLogged) {
  struct Case {
    const char* name;
    std::string proxy;
    size_t nat_tests;  // in all, after this set
  };
  const Case kCases[] = {
      {"no proxy before or after", "", 0},
      {"a proxy set", "127.0.0.1:1080", 1},
      {"the same proxy again", "127.0.0.1:1080", 1},
      {"the proxy removed", "", 2},
  };
  // A capture of each set's own: the line an earlier set logged does not count for this one.
  std::optional<LogCapture> log;
  size_t tests_before_log = 0;
  jobs_.on_call = [&](const std::string& call) {
    if (call == "start_nat_test" && !log->contains("socks updated")) ++tests_before_log;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    log.emplace();
    tests_before_log = 0;
    auto outcome = handle_message(Data::Socks{cfg::Socks5Server{c.proxy, "", ""}});
    EXPECT_FALSE(outcome.reply.has_value());
    if (outcome.after_reply) outcome.after_reply();
    EXPECT_EQ(jobs_.calls().size(), c.nat_tests);
    EXPECT_EQ(tests_before_log, 0u);
  }
}

TEST_F(Handler, PathsThatAreNotUtf8PrintAsNothing) {
  EXPECT_EQ(path_to_str("/tmp/a b"), "/tmp/a b");
  // The byte 0xff cannot occur in UTF-8. The result is no text at all, not a text with the byte
  // replaced.
  EXPECT_EQ(path_to_str("/tmp/\xff"), std::nullopt);
}

// Records the calls made of it. The process-wide registry keeps the one it made first, for
// as long as the process runs (repeated tests included), so the record is process-wide too.
class RecordingPrivacyMode final : public privacy_mode::PrivacyModeImpl {
 public:
  static constexpr const char* kKey = "quorvane-test-recording";
  struct Call {
    int32_t conn_id;
    PrivacyModeState state;
  };
  static std::vector<Call>& calls() {
    static std::vector<Call> calls;
    return calls;
  }
  tl::expected<void, std::string> turn_off_privacy(int32_t conn_id,
                                                   PrivacyModeState state) override {
    calls().push_back({conn_id, state});
    return tl::unexpected(std::string("not supported here"));
  }
  std::string get_impl_key() const override { return kKey; }
};

// Close turns privacy mode off, as the peer did it on connection 0, in a server instance
// only; the implementation's failure changes nothing. Seen through an implementation
// registered with the process-wide registry and made the active one.
TEST_F(Handler, CloseTurnsPrivacyModeOffInAServerInstance) {
  privacy_mode::register_privacy_mode_impl(RecordingPrivacyMode::kKey, [](std::string_view) {
    return std::make_unique<RecordingPrivacyMode>();
  });
  privacy_mode::switch_privacy_mode_impl(RecordingPrivacyMode::kKey);
  ASSERT_EQ(privacy_mode::active_privacy_mode_key(), RecordingPrivacyMode::kKey);
  auto& calls = RecordingPrivacyMode::calls();

  struct Case {
    const char* name;
    common::InstanceRole role;
    bool turned_off;
  };
  const Case kCases[] = {
      {"server instance", {true, false}, true},
      {"server and main instance", {true, true}, true},
      {"main instance", {false, true}, false},
      {"neither", {false, false}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    quorvane::testing::RecordingJobs jobs;
    HandlerContext context{store_.store(), passwords_, trusted_, servers_, platform_,
                           jobs,           hwcodec_,   "/logs",  c.role};
    auto outcome = ipc::handle_message(context, Data::Close{});
    EXPECT_FALSE(outcome.reply.has_value());
    ASSERT_EQ(calls.size(), c.turned_off ? 1u : 0u);
    if (c.turned_off) {
      EXPECT_EQ(calls[0].conn_id, 0);
      EXPECT_EQ(calls[0].state, PrivacyModeState::OffByPeer);
    }
    EXPECT_FALSE(jobs.calls().empty()) << "the Close went on to its end";
  }
}

// On a connection whose peer has gone, the acknowledgement fails and the options change is
// acted on all the same. The process-wide handler on the server's loop, over a home of its own.
TEST(HandlerOnAConnection, OptionsChangeIsActedOnWhenTheAcknowledgementCannotBeSent) {
  TempDir home;
  ScopedEnv env("HOME", home.path().native());
  for (auto& f : rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS) f = false;
  // Another server each run: the process-wide store keeps what an earlier run set.
  static int run = 0;
  const std::string server = "10.9.8." + std::to_string(5 + run++ % 200);
  const std::string payload = serialize_data_json(
      Data{Data::Options{cfg::OptionMap{{"custom-rendezvous-server", server}}}});
  ASSERT_LT(payload.size(), 0x3FFFu);
  const uint16_t header = static_cast<uint16_t>((payload.size() << 2) | 1);  // two-byte form
  const std::string frame =
      std::string{static_cast<char>(header & 0xFF), static_cast<char>(header >> 8)} + payload;

  boost::asio::io_context io;
  ConnectionLoop loop(io, {"_test", 1 << 20,
                           [](Data& d) { return handle_message(HandlerContext::global(), std::move(d)); },
                           &cfg::ConfigStore::global()});
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  ASSERT_TRUE(loop.add(fds[0]));
  ASSERT_EQ(::send(fds[1], frame.data(), frame.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size()));
  ::close(fds[1]);  // gone before the acknowledgement
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (loop.size() > 0 && std::chrono::steady_clock::now() < limit) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(loop.size(), 0u) << "the connection ends";
  EXPECT_TRUE(rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS[0].load());
  EXPECT_EQ(cfg::get_option("custom-rendezvous-server", cfg::ConfigStore::global()), server);
}

}  // namespace
}  // namespace libquorvane::ipc
