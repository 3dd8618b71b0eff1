// Sixteen clients send the same Options map at the same moment, round after round, against
// the real binary. One of them changes the map; the others find their values already in
// memory. Each reads the record file as soon as its acknowledgement arrives: it must hold
// the map already, whichever client made the change.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/service_process.h"
#include "tests/test_support.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kClients = 16;
constexpr int kRounds = 100;
constexpr const char* kOptionsAck = R"({"t":"Options","c":null})";

std::string round_value(int round) {
  return "round-" + std::to_string(round);
}

// The stored value of the option, or empty text when the file is missing or unreadable.
std::string stored_option(const fs::path& file, std::string_view key) {
  try {
    const toml::table t = toml::parse(read_file(file), file.native());
    return t["options"][key].value<std::string>().value_or("");
  } catch (const toml::parse_error&) {
    return "";
  }
}

TEST(SameSetE2e, EverySetterOfTheSameMapFindsItOnDiskWhenAcknowledged) {
  E2eLock lock;
  TempDir home;
  const fs::path file = config_dir(home.path()) / "Quorvane2.toml";
  ServiceProcess service(home.path());
  ASSERT_TRUE(service.wait_until_serving()) << service.output();
  std::vector<RawClient> clients(kClients);
  for (auto& c : clients) ASSERT_TRUE(c.connect());

  std::atomic<int> bad_replies = 0;
  std::atomic<int> acknowledged_before_on_disk = 0;
  std::barrier start_round(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string value = round_value(round);
        start_round.arrive_and_wait();
        const auto reply =
            request(clients[i], R"({"t":"Options","c":{"same-set":")" + value + R"("}})");
        if (reply != kOptionsAck) {
          ++bad_replies;
          continue;
        }
        if (stored_option(file, "same-set") != value) ++acknowledged_before_on_disk;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad_replies, 0);
  EXPECT_EQ(acknowledged_before_on_disk, 0) << "of " << kClients * kRounds << " sets";
  EXPECT_TRUE(service.running());
}

}  // namespace
}  // namespace quorvane::testing
