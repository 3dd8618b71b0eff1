// Drives the real service with peers that push its limits: frames longer than it serves,
// clients that leave without reading their replies, more clients than it has descriptors.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/service_process.h"
#include "tests/test_support.h"

namespace quorvane::testing {
namespace {

constexpr const char* kSentinel = R"({"t":"NatType","c":null})";
constexpr const char* kSentinelReply = R"({"t":"NatType","c":0})";
constexpr size_t kServedFrameLimit = size_t{64} << 20;

size_t count_of(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

size_t count_lines_with(const std::string& text, std::string_view a, std::string_view b) {
  size_t n = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++n;
  }
  return n;
}

class ConnectionLimitsE2e : public ::testing::Test {
 protected:
  E2eLock lock_;
  TempDir home_;
};

TEST_F(ConnectionLimitsE2e, FrameOverTheLimitEndsItsConnectionWithAWarning) {
  ServiceProcess service(home_.path());
  ASSERT_TRUE(service.wait_until_serving()) << service.output();
  struct Case {
    const char* name;
    size_t announced;
    size_t sent;  // payload bytes that follow the header
  };
  const Case kCases[] = {
      {"header alone, one byte over", kServedFrameLimit + 1, 0},
      {"largest frame the codec can carry, partly sent", (size_t{1} << 30) - 1, 1 << 20},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.send_bytes(frame_header(c.announced)));
    // The rest may meet a connection that is already gone.
    (void)client.send_bytes(std::string(c.sent, 'x'));
    EXPECT_TRUE(client.closed_without_data());
  }
  EXPECT_EQ(count_lines_with(read_service_logs(home_.path()), "] WARN [",
                             "ipc '_service' connection closed: a frame over 67108864 bytes "
                             "was announced"),
            2u)
      << read_service_logs(home_.path());

  // A frame of exactly the limit is read (and dropped: it is no message); the connection
  // goes on.
  RawClient client;
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(client.send_frame(std::string(kServedFrameLimit, ' ')));
  EXPECT_EQ(request(client, kSentinel), kSentinelReply);
  EXPECT_TRUE(service.running());
}

TEST_F(ConnectionLimitsE2e, ClientThatLeavesWithoutReadingGivesOneLogLine) {
  ServiceProcess service(home_.path());
  ASSERT_TRUE(service.wait_until_serving()) << service.output();
  std::string queries;
  for (int i = 0; i < 5000; ++i) queries += frame_header(std::strlen(kSentinel)) + kSentinel;
  {
    RawClient leaving;
    ASSERT_TRUE(leaving.connect());
    ASSERT_TRUE(leaving.send_bytes(queries));
  }
  ASSERT_TRUE(wait_for_log(home_.path(), "libquorvane::ipc:"));
  // Time for whatever else the service would make of the buffered queries.
  RawClient other;
  ASSERT_TRUE(other.connect());
  EXPECT_EQ(request(other, kSentinel), kSentinelReply);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string logs = read_service_logs(home_.path());
  EXPECT_EQ(count_of(logs, ", libquorvane::ipc:"), 1u) << logs.substr(0, 2000);
}

// Needs a service built without sanitizers (see RunningOutOfDescriptorsIsLoggedAndOutlived).
#if !defined(QUORVANE_SANITIZED)
TEST_F(ConnectionLimitsE2e, RunningOutOfDescriptorsIsLoggedOncePerEpisode) {
  ServiceProcess service(home_.path(), {}, 24);
  ASSERT_TRUE(service.wait_until_serving()) << service.output();
  std::vector<RawClient> crowd;
  for (int i = 0; i < 40; ++i) {
    RawClient c;
    ASSERT_TRUE(c.connect());
    crowd.push_back(std::move(c));
  }
  ASSERT_TRUE(wait_for_log(home_.path(), "Couldn't get client: "));
  // The service keeps trying about ten times a second while the crowd stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string logs = read_service_logs(home_.path());
  EXPECT_EQ(count_of(logs, "Couldn't get client: "), 1u);
  EXPECT_NE(logs.find("Couldn't get client: code 24, kind EMFILE, message Too many open files"),
            std::string::npos)
      << logs;
  crowd.clear();
  RawClient client;
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(request(client, kSentinel), kSentinelReply);
}
#endif

}  // namespace
}  // namespace quorvane::testing
