// The record files survive the service being killed at any moment, also in the middle of a
// store: after every SIGKILL each file parses and holds the value from before or after the
// change in flight, and the device id stays the one made at the first start.

#include <gtest/gtest.h>
#include <signal.h>
#include <toml++/toml.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "tests/e2e/service_process.h"
#include "tests/test_support.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 200;
constexpr const char* kIdQuery = R"({"t":"Config","c":["id",null]})";
constexpr const char* kOptionsAck = R"({"t":"Options","c":null})";

std::string salt_value(int64_t round) {
  return "crash-salt-" + std::to_string(round);
}
std::string option_value(int64_t round) {
  return std::to_string(round);
}

// The id the service hands out, or empty text when it did not answer with one.
std::string query_id(RawClient& client) {
  const auto reply = request(client, kIdQuery);
  const std::string prefix = R"({"t":"Config","c":["id",")";
  if (!reply || reply->rfind(prefix, 0) != 0 || reply->size() < prefix.size() + 3) return "";
  return reply->substr(prefix.size(), reply->size() - prefix.size() - 3);
}

// Kills the service after a delay, on a thread of its own. Its end kills it at once when the
// delay has not run out yet, joins the thread and reaps the service: a check that fails
// meanwhile ends the test without leaving either behind. The kill always comes before the
// reap, so it never reaches another process that took the pid.
class KillAfter {
 public:
  KillAfter(ServiceProcess& service, std::chrono::microseconds delay)
      : service_(service), thread_([this, pid = service.pid(), delay] {
          std::unique_lock lock(mutex_);
          wake_.wait_for(lock, delay, [this] { return now_; });
          ::kill(pid, SIGKILL);
        }) {}
  ~KillAfter() {
    {
      std::lock_guard lock(mutex_);
      now_ = true;
    }
    wake_.notify_one();
    thread_.join();
    service_.kill_and_reap();
  }
  KillAfter(const KillAfter&) = delete;
  KillAfter& operator=(const KillAfter&) = delete;

 private:
  ServiceProcess& service_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool now_ = false;    // guarded by mutex_
  std::thread thread_;  // last: it uses the members above
};

// Parses a record file, failing the test when it is empty or not TOML.
std::optional<toml::table> parse_record(const fs::path& path) {
  const std::string text = read_file(path);
  if (text.empty()) {
    ADD_FAILURE() << path << " is empty";
    return std::nullopt;
  }
  try {
    return toml::parse(text, path.native());
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << path << " does not parse: " << e.description();
    return std::nullopt;
  }
}

// Whether `value` is the value of one of the rounds from `acked` to `sent`.
template <typename F>
bool in_flight_window(const std::optional<std::string>& value, int64_t acked, int64_t sent,
                      F value_of) {
  if (!value) return false;
  for (int64_t r = acked; r <= sent; ++r)
    if (*value == value_of(r)) return true;
  return false;
}

TEST(CrashSafetyTest, RecordFilesStayWholeAcrossKillsDuringStores) {
  E2eLock lock;
  TempDir home;
  const fs::path dir = config_dir(home.path());
  std::random_device seed_source;
  const auto seed = seed_source();
  SCOPED_TRACE("kill timing seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> kill_after_us(0, 20000);

  std::string first_id;
  int64_t acked = -1;  // last round whose Options set was acknowledged
  int64_t sent = -1;   // last round whose sets were sent (at most acked + 1)

  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    ServiceProcess service(home.path());
    ASSERT_TRUE(service.wait_until_serving()) << service.output();

    RawClient client;
    ASSERT_TRUE(client.connect());
    const std::string id = query_id(client);
    ASSERT_FALSE(id.empty());
    if (first_id.empty()) first_id = id;
    ASSERT_EQ(id, first_id) << "the device id changed after a kill";

    {
      const KillAfter killer(service, std::chrono::microseconds(kill_after_us(rng)));
      // Each round stores both files: the salt set has no reply, the Options set after it is
      // acknowledged once stored, and one connection is handled in order.
      for (;;) {
        const int64_t round = sent + 1;
        if (!client.send_frame(R"({"t":"Config","c":["salt",")" + salt_value(round) + R"("]})"))
          break;
        sent = round;
        if (!client.send_frame(R"({"t":"Options","c":{"crash-test":")" + option_value(round) +
                               R"("}})"))
          break;
        const auto reply = client.read_frame();
        if (!reply) break;
        ASSERT_EQ(*reply, kOptionsAck);
        acked = round;
      }
    }
    EXPECT_EQ(service.wait_exit(), -1) << "the service ended before it was killed";

    const auto config = parse_record(dir / "Quorvane.toml");
    ASSERT_TRUE(config);
    if (acked >= 0) {
      const auto config2 = parse_record(dir / "Quorvane2.toml");
      ASSERT_TRUE(config2);
      const auto salt = (*config)["salt"].value<std::string>();
      EXPECT_TRUE(in_flight_window(salt, acked, sent, salt_value))
          << "salt " << salt.value_or("(none)") << ", rounds " << acked << ".." << sent;
      const auto option = (*config2)["options"]["crash-test"].value<std::string>();
      EXPECT_TRUE(in_flight_window(option, acked, sent, option_value))
          << "option " << option.value_or("(none)") << ", rounds " << acked << ".." << sent;
    }
    if (fs::exists(dir / "Quorvane_local.toml")) parse_record(dir / "Quorvane_local.toml");
    if (HasFailure()) return;
  }
  EXPECT_GT(acked, 0) << "no set was ever acknowledged";

  ServiceProcess last(home.path());
  ASSERT_TRUE(last.wait_until_serving()) << last.output();
  RawClient client;
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(query_id(client), first_id);
}

}  // namespace
}  // namespace quorvane::testing
