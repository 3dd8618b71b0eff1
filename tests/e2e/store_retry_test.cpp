// Drives the real service against a faulty disk: an Options set whose store fails (a full
// tmpfs, a read-only directory) is acknowledged as ever, logged once, and stored once the disk
// takes it again, by the retry or at a clean stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/service_process.h"
#include "tests/test_support.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOptionsAck = R"({"t":"Options","c":null})";

size_t count_of(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Waits until the file holds the text; false when it never does.
bool wait_for_file_text(const fs::path& file, std::string_view text) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < limit) {
    std::error_code ec;
    if (fs::exists(file, ec) && read_file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The directory made unwritable (a small full tmpfs, or a read-only bind mount of itself)
// until healed; unmounted at the end. Needs root.
class FaultyDir {
 public:
  enum class Fault { FullDisk, ReadOnly };
  FaultyDir(const fs::path& dir, Fault fault) : dir_(dir), fault_(fault) {
    fs::create_directories(dir);
    if (fault == Fault::FullDisk) {
      mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") == 0;
      if (mounted_) {
        const std::string block(4096, 'f');
        FILE* f = std::fopen((dir / "filler").c_str(), "w");
        while (f && std::fwrite(block.data(), 1, block.size(), f) == block.size() &&
               std::fflush(f) == 0) {
        }
        if (f) std::fclose(f);
      }
    } else {
      mounted_ = ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                 ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                         nullptr) == 0;
    }
  }
  ~FaultyDir() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  void heal() {
    if (fault_ == Fault::FullDisk) {
      fs::remove(dir_ / "filler");
    } else {
      ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr);
    }
  }

 private:
  fs::path dir_;
  Fault fault_;
  bool mounted_ = false;
};

class StoreRetryE2e : public ::testing::Test {
 protected:
  E2eLock lock_;
  TempDir home_;
};

TEST_F(StoreRetryE2e, FailedStoreIsLoggedOnceAndRetriedUntilItSucceeds) {
  struct Case {
    const char* name;
    FaultyDir::Fault fault;
    // Healed and then, before the first retry is due, ended by SIGTERM or by a Close in a
    // server instance (which exits at once); or left to the retry.
    enum class End { Retry, Sigterm, Close } end;
  };
  const Case kCases[] = {
      {"full disk", FaultyDir::Fault::FullDisk, Case::End::Retry},
      {"read-only directory", FaultyDir::Fault::ReadOnly, Case::End::Retry},
      {"full disk, then a clean stop", FaultyDir::Fault::FullDisk, Case::End::Sigterm},
      {"full disk, then Close", FaultyDir::Fault::FullDisk, Case::End::Close},
  };
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    FaultyDir dir(config_dir(home.path()), c.fault);
    if (!dir.mounted()) GTEST_SKIP() << "cannot mount here";
    ServiceProcess service(home.path(), c.end == Case::End::Close
                                            ? std::vector<std::string>{"--server"}
                                            : std::vector<std::string>{});
    ASSERT_TRUE(service.wait_until_serving()) << service.output();
    RawClient client;
    ASSERT_TRUE(client.connect());
    ASSERT_EQ(request(client, R"({"t":"Options","c":{"kept":"1"}})"), kOptionsAck);
    ASSERT_TRUE(wait_for_log(home.path(), "Failed to store 2 config: "));
    ASSERT_EQ(request(client, R"({"t":"Options","c":{"kept":"2"}})"), kOptionsAck);
    const fs::path file = config_dir(home.path()) / "Quorvane2.toml";
    dir.heal();
    if (c.end == Case::End::Sigterm) {
      ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
      service.wait_exit();
    } else if (c.end == Case::End::Close) {
      ASSERT_TRUE(client.send_frame(R"({"t":"Close"})"));
      EXPECT_EQ(service.wait_exit(), 255);
    }
    EXPECT_TRUE(wait_for_file_text(file, "kept = '2'")) << read_service_logs(home.path());
    EXPECT_EQ(count_of(read_service_logs(home.path()), "Failed to store 2 config: "), 1u);
  }
}

}  // namespace
}  // namespace quorvane::testing
