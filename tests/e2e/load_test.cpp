// Many clients at once: 256 connections doing queries and sets side by side for a few
// seconds. Every reply must be right, the service must stay up, and once the clients are
// gone it must hold no more descriptors than before they came.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/service_process.h"
#include "tests/test_support.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kClients = 256;
constexpr auto kLoadTime = std::chrono::seconds(3);
// Closed connections are reaped by the service asynchronously; wait this long at most.
constexpr auto kSettleLimit = std::chrono::seconds(10);
constexpr const char* kIdQuery = R"({"t":"Config","c":["id",null]})";
constexpr const char* kOptionsAck = R"({"t":"Options","c":null})";
constexpr const char* kOptionsQuery = R"({"t":"Options","c":null})";

int open_descriptors(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Polls until the service is back at `expected` descriptors or the limit passes.
int settled_descriptors(pid_t pid, int expected) {
  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  int n = open_descriptors(pid);
  while (n != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = open_descriptors(pid);
  }
  return n;
}

// The count once it has held still for a moment: the service closes a finished connection
// after the client has gone, not before.
int stable_descriptors(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  int n = open_descriptors(pid);
  for (int same = 0; same < 5 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int m = open_descriptors(pid);
    same = m == n ? same + 1 : 0;
    n = m;
  }
  return n;
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(LoadTest, ManyClientsGetRightRepliesAndLeaveNoDescriptorsBehind) {
  E2eLock lock;
  TempDir home;
  ServiceProcess service(home.path());
  ASSERT_TRUE(service.wait_until_serving()) << service.output();

  std::string id_reply;
  {
    RawClient client;
    ASSERT_TRUE(client.connect());
    const auto reply = request(client, kIdQuery);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->rfind(R"({"t":"Config","c":["id",")", 0), 0u) << *reply;
    id_reply = *reply;
  }
  // Taken after one query, so that whatever the service opens once (its log file) counts.
  const int baseline = stable_descriptors(service.pid());

  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<long> replies{0};
  auto fail = [&](int client, const std::string& what) {
    std::lock_guard guard(mutex);
    failures.push_back("client " + std::to_string(client) + ": " + what);
  };
  const auto end = std::chrono::steady_clock::now() + kLoadTime;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      RawClient client;
      if (!client.connect()) return fail(i, "cannot connect");
      for (long round = 0; std::chrono::steady_clock::now() < end; ++round) {
        const auto id = request(client, kIdQuery);
        if (!id || *id != id_reply) return fail(i, "id query: " + id.value_or("no reply"));
        const std::string set = R"({"t":"Options","c":{"load-client-)" + std::to_string(i) +
                                R"(":")" + std::to_string(round) + R"("}})";
        const auto ack = request(client, set);
        if (!ack || *ack != kOptionsAck) return fail(i, "options set: " + ack.value_or("no reply"));
        // Any client's map may be the current one; it must be a whole map of one entry.
        const auto options = request(client, kOptionsQuery);
        if (!options || options->rfind(R"({"t":"Options","c":{"load-client-)", 0) != 0 ||
            !ends_with(*options, R"("}})"))
          return fail(i, "options query: " + options.value_or("no reply"));
        replies += 3;
      }
    });
  }
  for (auto& t : clients) t.join();

  for (size_t k = 0; k < failures.size() && k < 5; ++k) ADD_FAILURE() << failures[k];
  EXPECT_TRUE(failures.empty()) << failures.size() << " clients failed";
  EXPECT_GT(replies.load(), kClients) << "the clients got hardly any replies";
  ASSERT_TRUE(service.running()) << service.output();

  EXPECT_EQ(settled_descriptors(service.pid(), baseline), baseline)
      << "descriptors left open after every client closed";
  RawClient after;
  ASSERT_TRUE(after.connect());
  EXPECT_EQ(request(after, kIdQuery).value_or("no reply"), id_reply);
}

}  // namespace
}  // namespace quorvane::testing
