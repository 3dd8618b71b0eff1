// The hardware-codec configuration end to end: the probe child's mode of the real binary
// reporting to a running service, the kept record served and stored, and a probe that
// leaves the service's socket, pid file and log alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <toml++/toml.h>

#include "libs/rezir/src/common/hwcodec.h"
#include "tests/e2e/service_process.h"
#include "tests/test_support.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kQuery = R"({"t":"HwCodecConfig","c":null})";
constexpr const char* kDefaultReply =
    R"({"t":"HwCodecConfig","c":"{\"signature\":0,\"ram_encode\":[],\"ram_decode\":[]}"})";
constexpr const char* kDefaultPretty =
    "{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}";

fs::path hwcodec_file(const fs::path& home) {
  return home / "Library/Preferences/io.quorvane.Quorvane/Quorvane_hwcodec.toml";
}

// The `config` text of the stored file; none unless it holds exactly that key.
std::optional<std::string> stored_config(const fs::path& home) {
  try {
    const toml::table t = toml::parse_file(hwcodec_file(home).string());
    auto v = t["config"].value<std::string>();
    if (t.size() != 1 || !v) return std::nullopt;
    return *v;
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// The exit status of a process that must end within the limit; -2 when it did not.
int exit_within(ServiceProcess& process, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process.running()) {
    if (std::chrono::steady_clock::now() > deadline) return -2;
    std::this_thread::sleep_for(20ms);
  }
  return process.wait_exit();
}

struct PathState {
  bool exists = false;
  ino_t inode = 0;
  std::string content;  // regular files only
  bool operator==(const PathState&) const = default;
};

PathState state_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  PathState s{true, st.st_ino, {}};
  if (S_ISREG(st.st_mode)) s.content = read_file(path);
  return s;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    names.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class HwCodecE2e : public ::testing::Test {
 protected:
  std::unique_ptr<ServiceProcess> start_service() {
    auto service = std::make_unique<ServiceProcess>(home_.path());
    EXPECT_TRUE(service->wait_until_serving()) << service->output();
    return service;
  }
  // Runs the binary as the service runs its probe child and returns its exit status.
  int run_probe() {
    ServiceProcess probe(home_.path(), {"--check-hwcodec-config"});
    const int status = exit_within(probe, 20s);
    EXPECT_NE(status, -2) << "the probe did not end";
    return status;
  }

  E2eLock lock_;
  TempDir home_;
};

TEST_F(HwCodecE2e, ProbeModeReportsToTheRunningService) {
  auto service = start_service();
  RawClient client;
  ASSERT_TRUE(client.connect());
  // Nothing is served before a record was set.
  EXPECT_EQ(request(client, kQuery), kQuery);

  EXPECT_EQ(run_probe(), 0);
  ASSERT_TRUE(wait_for_log(home_.path(), "set hwcodec config"));
  EXPECT_EQ(request(client, kQuery), kDefaultReply);
  EXPECT_EQ(stored_config(home_.path()), kDefaultPretty);
  EXPECT_TRUE(service->running());
}

TEST_F(HwCodecE2e, RecordSetOverIpcIsServedAndStoredButNotAcrossARestart) {
  auto service = start_service();
  RawClient client;
  ASSERT_TRUE(client.connect());
  const std::string set =
      R"({"t":"HwCodecConfig","c":"{\"ram_encode\":[{\"name\":\"a\",\"format\":\"VP9\",\"priority\":-3,\"hwdevice\":\"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\",\"mc_name\":\"b\"}]}"})";
  ASSERT_TRUE(client.send_frame(set));
  EXPECT_EQ(
      request(client, kQuery),
      R"({"t":"HwCodecConfig","c":"{\"signature\":0,\"ram_encode\":[{\"name\":\"a\",\"format\":\"VP9\",\"priority\":-3,\"hwdevice\":\"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\"}],\"ram_decode\":[]}"})");
  const auto stored = stored_config(home_.path());
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->find("\"hwdevice\": \"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\""), std::string::npos);
  EXPECT_EQ(stored->find("mc_name"), std::string::npos);

  // A text that is no record gives the default one; the empty text too is a set, not a query.
  for (const char* text : {"not json", ""}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(client.send_frame(set));
    ASSERT_NE(request(client, kQuery), kDefaultReply);
    ASSERT_TRUE(client.send_frame(R"({"t":"HwCodecConfig","c":")" + std::string(text) + R"("})"));
    EXPECT_EQ(request(client, kQuery), kDefaultReply);
    EXPECT_EQ(stored_config(home_.path()), kDefaultPretty);
  }

  // The file outlives the process; the served record does not.
  service.reset();
  service = start_service();
  RawClient again;
  ASSERT_TRUE(again.connect());
  EXPECT_EQ(request(again, kQuery), kQuery);
  EXPECT_EQ(stored_config(home_.path()), kDefaultPretty);
}

TEST_F(HwCodecE2e, ProbeLeavesTheSocketThePidFileAndTheLogAlone) {
  auto service = start_service();
  const fs::path logs = home_.path() / "Library/Logs";
  const PathState socket_before = state_of(kSocketPath);
  const PathState pid_before = state_of(kPidFilePath);
  const auto logs_before = names_in(logs);
  ASSERT_TRUE(socket_before.exists);
  ASSERT_TRUE(pid_before.exists);

  EXPECT_EQ(run_probe(), 0);
  EXPECT_EQ(state_of(kSocketPath), socket_before);
  EXPECT_EQ(state_of(kPidFilePath), pid_before);
  EXPECT_EQ(names_in(logs), logs_before);
  RawClient client;
  EXPECT_TRUE(client.connect());
}

TEST_F(HwCodecE2e, ProbeWithoutAServiceEndsAtOnceAndBindsNothing) {
  const PathState socket_before = state_of(kSocketPath);
  const PathState pid_before = state_of(kPidFilePath);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_probe(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(state_of(kSocketPath), socket_before);
  EXPECT_EQ(state_of(kPidFilePath), pid_before);
  EXPECT_FALSE(fs::exists(home_.path() / "Library/Logs"));
}

// The service's own launcher, with the real process interface and timings, started here
// with the service binary as "our own executable": the child it spawns answers the
// running service over its socket, ends, and is reaped without a signal.
TEST_F(HwCodecE2e, LauncherStartsTheRealProbeChildWhichAnswersTheService) {
  class ServiceBinary : public zel_common::platform::ProcessControl {
   public:
    tl::expected<pid_t, zel_common::IoError> spawn(const fs::path& p,
                                                   const std::vector<std::string>& a) override {
      return real_->spawn(p, a);
    }
    tl::expected<std::optional<zel_common::platform::ExitStatus>, zel_common::IoError> try_wait(
        pid_t pid) override {
      return real_->try_wait(pid);
    }
    tl::expected<zel_common::platform::ExitStatus, zel_common::IoError> wait(pid_t pid) override {
      return real_->wait(pid);
    }
    tl::expected<void, zel_common::IoError> signal(pid_t pid, int sig) override {
      signals_.push_back(sig);
      return real_->signal(pid, sig);
    }
    std::optional<fs::path> executable_path() const override {
      return fs::path(QUORVANE_SERVICE_BINARY);
    }
    std::vector<int> signals_;

   private:
    std::unique_ptr<ProcessControl> real_ = zel_common::platform::make_linux_process_control();
  };

  auto service = start_service();
  ServiceBinary processes;
  namespace hw = rezir::common::hwcodec;
  auto env = hw::HwCodecCheck::system_env([](std::string_view) { return std::string(); },
                                          [] { return false; });
  env.processes = &processes;
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::string> lines;
  zel_common::log::ScopedCapture capture([&](const zel_common::log::Record& r) {
    std::lock_guard lock(mutex);
    lines.emplace_back(r.message);
    done.notify_all();
  });
  // Synchronous here: the launcher's thread is its own business.
  env.start_thread = [](std::function<void()> body) { body(); };
  hw::HwCodecCheck check(std::move(env));
  check.start_hwcodec_check();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(lines, std::vector<std::string>{"Check hwcodec config, exit with: exit status: 0"});
  }
  EXPECT_TRUE(processes.signals_.empty());
  ASSERT_TRUE(wait_for_log(home_.path(), "set hwcodec config"));
  RawClient client;
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(request(client, kQuery), kDefaultReply);
}

// The sanitizer's allocator keeps freed memory aside, so only a plain build's peak tells
// what a message cost.
#if defined(QUORVANE_SANITIZED)
constexpr bool kPeakTellsTheCost = false;
#else
constexpr bool kPeakTellsTheCost = true;
#endif

// The peak resident set of a process, from /proc; 0 when it cannot be read.
long peak_rss_kib(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// A set of a record of about `bytes` whose entries cost the most memory per frame byte,
// and one long name of many-byte characters.
std::string large_set(size_t bytes) {
  std::string set = R"({"t":"HwCodecConfig","c":"{\"signature\":9,\"ram_decode\":[{\"name\":\")";
  for (int i = 0; i < 100000; ++i) set += "\u00e9t\u00e9";  // "été"
  set +=
      R"(\",\"format\":\"AV1\",\"priority\":1,\"hwdevice\":\"AV_HWDEVICE_TYPE_VAAPI\"}],\"ram_encode\":[)";
  const std::string entry = R"([\"\",\"VP8\",0,\"AV_HWDEVICE_TYPE_DRM\"])";
  set += entry;
  while (set.size() + entry.size() + 8 < bytes) set += "," + entry;
  set += R"(]}"})";
  return set;
}

TEST_F(HwCodecE2e, LargeSetLeavesTheLogAndTheMemoryBoundedAndTheServiceAnswering) {
  auto service = start_service();
  RawClient setter;
  RawClient other;
  ASSERT_TRUE(setter.connect());
  ASSERT_TRUE(other.connect());
  const std::string id_query = R"({"t":"Config","c":["id",null]})";
  const auto id = request(other, id_query);
  ASSERT_TRUE(id.has_value());
  const size_t log_before = read_service_logs(home_.path()).size();
  const long peak_before = peak_rss_kib(service->pid());

  const std::string set = large_set(size_t{8} << 20);
  ASSERT_TRUE(setter.send_frame(set));
  // Replies come in order: this one follows the set's handling.
  EXPECT_EQ(request(setter, id_query), id);
  EXPECT_EQ(request(other, id_query), id);

  const std::string logs = read_service_logs(home_.path());
  const size_t at = logs.find("HwCodecConfig { signature: 9, ram_encode: [CodecInfo { name: \"\"");
  ASSERT_NE(at, std::string::npos);
  const std::string line = logs.substr(at, logs.find('\n', at) - at);
  EXPECT_LE(line.size(), zel_common::log::kLoggedContentLimit + 64);
  EXPECT_NE(line.find(" bytes left out)"), std::string::npos) << line.substr(line.size() - 64);
  EXPECT_LT(logs.size() - log_before, size_t{16} << 10);
  // The record was kept and stored whole.
  const auto stored = stored_config(home_.path());
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->find("\"name\": \"été"), std::string::npos);
  EXPECT_NE(stored->find("\"hwdevice\": \"AV_HWDEVICE_TYPE_DRM\"\n    }\n  ],"), std::string::npos);
  const double growth = static_cast<double>(peak_rss_kib(service->pid()) - peak_before) * 1024;
  if (kPeakTellsTheCost) {
    EXPECT_LE(growth, 8.0 * static_cast<double>(set.size()));
  }
  EXPECT_TRUE(service->running());
}

}  // namespace
}  // namespace quorvane::testing
