// Close against the real binary: every reply the service made before the exit reaches its
// peer, on the Close's own connection and on others, and so does the acknowledgement of
// every set whose change is on disk when the process has ended. A peer that does not read
// holds the exit back only briefly. Each case runs many rounds: the losses it guards
// against depend on how the messages fall into the service's turns.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/service_process.h"
#include "tests/test_support.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 15;
constexpr const char* kClose = R"({"t":"Close"})";
constexpr const char* kIdQuery = R"({"t":"Config","c":["id",null]})";
constexpr const char* kIdReplyStart = R"({"t":"Config","c":["id",")";
constexpr const char* kOptionsAck = R"({"t":"Options","c":null})";
constexpr const char* kOptionsQuery = R"({"t":"Options","c":null})";
constexpr const char* kKey = "quorvane-e2e";

std::string options_set(const std::string& value) {
  return std::string(R"({"t":"Options","c":{")") + kKey + R"(":")" + value + R"("}})";
}

std::string framed(std::string_view payload) {
  return frame_header(payload.size()) + std::string(payload);
}

bool is_id_reply(const std::optional<std::string>& reply) {
  return reply && reply->starts_with(kIdReplyStart);
}

// The exit status of a process that must end within the limit; -2 when it did not.
int exit_within(ServiceProcess& process, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (process.running()) {
    if (Clock::now() > deadline) return -2;
    std::this_thread::sleep_for(5ms);
  }
  return process.wait_exit();
}

// The test option as the options record on disk holds it; empty when it holds none.
std::string stored_option(const fs::path& home) {
  const fs::path file = config_dir(home) / "Quorvane2.toml";
  if (!fs::exists(file)) return "";
  try {
    return toml::parse_file(file.string())["options"][kKey].value_or(std::string());
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << file << " does not parse: " << e.description();
    return "";
  }
}

// Threads that each run a setter against the service, held back until start(). Their end
// stops the service (each setter then fails its request and returns), lets them go and joins
// them, so a check that fails while they run ends the test without them.
class SetterThreads {
 public:
  explicit SetterThreads(ServiceProcess& service) : service_(service) {}
  ~SetterThreads() {
    service_.kill_and_reap();
    start();
    join();
  }
  SetterThreads(const SetterThreads&) = delete;
  SetterThreads& operator=(const SetterThreads&) = delete;

  template <typename F>
  void add(F setter) {
    threads_.emplace_back([this, setter = std::move(setter)] {
      while (!go_) std::this_thread::yield();
      setter();
    });
  }
  void start() { go_ = true; }
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  ServiceProcess& service_;
  std::atomic<bool> go_{false};
  std::vector<std::thread> threads_;
};

class CloseReplies : public ::testing::Test {
 protected:
  // A fresh service with a home of its own for each round.
  struct Round {
    TempDir home;
    std::optional<ServiceProcess> service;
  };
  std::unique_ptr<Round> start(std::vector<std::string> args = {"--server"}) {
    auto round = std::make_unique<Round>();
    round->service.emplace(round->home.path(), std::move(args));
    EXPECT_TRUE(round->service->wait_until_serving());
    return round;
  }

  E2eLock lock_;
  // The relaunch of a main instance finds this stand-in for its launcher first.
  TempDir bin_;
  ScopedEnv path_{"PATH", bin_.path().native() + ":/usr/bin:/bin"};
};

TEST_F(CloseReplies, RepliesOnTheClosingConnectionBeforeItGoOutAndNothingAfterItIsHandled) {
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    auto round = start();
    RawClient client;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.send_bytes(framed(kIdQuery) + framed(kClose) +
                                  framed(options_set("after-" + std::to_string(i)))));
    EXPECT_TRUE(is_id_reply(client.read_frame()));
    EXPECT_TRUE(client.closed_without_data());
    EXPECT_EQ(exit_within(*round->service, 5000ms), 255);
    EXPECT_EQ(stored_option(round->home.path()), "") << "a set after the Close was handled";
  }
}

TEST_F(CloseReplies, ReplyOfAnotherConnectionMadeJustBeforeGoesOut) {
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    auto round = start();
    RawClient asker;
    RawClient closer;
    ASSERT_TRUE(asker.connect());
    ASSERT_TRUE(closer.connect());
    ASSERT_TRUE(asker.send_frame(kIdQuery));
    ASSERT_TRUE(closer.send_frame(kClose));
    EXPECT_TRUE(is_id_reply(asker.read_frame()));
    EXPECT_EQ(exit_within(*round->service, 5000ms), 255);
  }
}

// A set handled before the Close is stored by the exit; then its peer has its
// acknowledgement. A set the exit came before is neither stored nor acknowledged.
TEST_F(CloseReplies, SetOnDiskAfterTheExitWasAcknowledged) {
  int stored_rounds = 0;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    auto round = start();
    RawClient setter;
    RawClient closer;
    ASSERT_TRUE(setter.connect());
    ASSERT_TRUE(closer.connect());
    const std::string value = "set-" + std::to_string(i);
    ASSERT_TRUE(setter.send_frame(options_set(value)));
    ASSERT_TRUE(closer.send_frame(kClose));
    const auto ack = setter.read_frame();
    EXPECT_EQ(exit_within(*round->service, 5000ms), 255);
    const bool stored = stored_option(round->home.path()) == value;
    stored_rounds += stored;
    EXPECT_EQ(ack == std::optional<std::string>(kOptionsAck), stored)
        << "acknowledged: " << ack.value_or("none") << ", stored: " << stored;
  }
  RecordProperty("rounds_with_the_set_stored", stored_rounds);
  // Each set goes out before its Close and is mostly handled first, so an exit that stores
  // nothing leaves every round without its set.
  EXPECT_GT(stored_rounds, 0) << "no set was on disk after the exit";
}

// Replies to a peer that never reads fill its socket and more; the exit gives up on them
// after a moment, and the other peers' replies go out all the same.
TEST_F(CloseReplies, PeerThatNeverReadsDoesNotHoldTheExitBack) {
  constexpr auto kGenerousBound = 4000ms;  // the service gives such a peer about 1 s
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    auto round = start();
    RawClient setup;
    ASSERT_TRUE(setup.connect());
    ASSERT_EQ(request(setup, options_set(std::string(60000, 'x'))), kOptionsAck);
    RawClient stuck;
    ASSERT_TRUE(stuck.connect());
    std::string queries;
    for (int q = 0; q < 64; ++q) queries += framed(kOptionsQuery);
    ASSERT_TRUE(stuck.send_bytes(queries));
    // Time for the service to answer until the socket is full.
    std::this_thread::sleep_for(300ms);

    RawClient asker;
    RawClient closer;
    ASSERT_TRUE(asker.connect());
    ASSERT_TRUE(closer.connect());
    ASSERT_TRUE(asker.send_frame(kIdQuery));
    const auto close_at = Clock::now();
    ASSERT_TRUE(closer.send_frame(kClose));
    EXPECT_EQ(exit_within(*round->service, kGenerousBound), 255);
    EXPECT_LT(Clock::now() - close_at, kGenerousBound);
    EXPECT_TRUE(is_id_reply(asker.read_frame()));
  }
}

// In the main instance the exit comes after the pauses of Close, from another thread than
// the one serving the connections; setters that go on meanwhile have every set that is on
// disk at the end acknowledged.
TEST_F(CloseReplies, MainInstanceExitAfterThePausesKeepsTheSameRule) {
  write_file(bin_.path() / "open", "#!/bin/sh\nexit 0\n");
  fs::permissions(bin_.path() / "open", fs::perms::owner_all);
  constexpr int kMainRounds = 4;
  constexpr int kSetters = 4;
  for (int i = 0; i < kMainRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    auto round = start({});
    RawClient closer;
    ASSERT_TRUE(closer.connect());
    std::vector<RawClient> setters(kSetters);
    for (auto& s : setters) ASSERT_TRUE(s.connect());

    std::mutex mutex;
    std::set<std::string> acknowledged;
    SetterThreads threads(*round->service);
    for (int s = 0; s < kSetters; ++s) {
      threads.add([&, s] {
        for (int n = 0;; ++n) {
          const std::string value = std::to_string(s) + "-" + std::to_string(n);
          const auto ack = request(setters[s], options_set(value));
          if (ack != std::optional<std::string>(kOptionsAck)) return;
          std::lock_guard lock(mutex);
          acknowledged.insert(value);
        }
      });
    }
    ASSERT_TRUE(closer.send_frame(kClose));
    threads.start();
    const int status = exit_within(*round->service, 10000ms);
    // A service that did not end would keep the setters going.
    if (status == -2) round->service->kill_and_reap();
    threads.join();
    EXPECT_EQ(status, 255);
    const std::string stored = stored_option(round->home.path());
    EXPECT_FALSE(stored.empty());
    EXPECT_TRUE(acknowledged.contains(stored)) << stored << " is on disk without acknowledgement ("
                                               << acknowledged.size() << " sets acknowledged)";
  }
}

}  // namespace
}  // namespace quorvane::testing
