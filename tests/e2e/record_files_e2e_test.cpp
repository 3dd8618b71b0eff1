// The record files under a faulty disk and planted entries: a fifo in place of a record file,
// a full file system, and temporary files left by a service that died mid-store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/service_process.h"
#include "tests/test_support.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

// The null content says only that the set was handled. The full-disk test gets this same reply
// while the store behind it fails, so it is no proof that the map reached the disk.
constexpr const char* kOptionsAck = R"({"t":"Options","c":null})";

// Sorted because directory_iterator gives its entries in no defined order, while the caller
// compares the whole list.
std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives the id of a process that has ended. The waitpid matters: an unreaped child stays a zombie,
// and its id would still count as an existing process.
pid_t dead_pid() {
  const pid_t child = fork();
  // _exit rather than exit, so that the child neither runs the exit handlers nor flushes the stdio
  // buffers it copied from the test process.
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

class RecordFilesE2e : public ::testing::Test {
 protected:
  // Declared before home_, so the lock is taken before the home exists and released after the home
  // is gone.
  E2eLock lock_;
  TempDir home_;
};

TEST_F(RecordFilesE2e, FifoInPlaceOfARecordFileIsAFailedLoad) {
  const fs::path dir = config_dir(home_.path());
  fs::create_directories(dir);
  // Opening a fifo for reading blocks by default until a writer opens the other end, so a plain
  // open of one of these files would hang the service.
  for (const char* name : {"Quorvane.toml", "Quorvane2.toml", "Quorvane_local.toml"}) {
    ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0) << name;
  }
  ServiceProcess service(home_.path());
  ASSERT_TRUE(service.wait_until_serving()) << service.output();
  RawClient client;
  ASSERT_TRUE(client.connect());
  // Each query loads one record; none may wait for a writer that never comes.
  EXPECT_EQ(request(client, R"({"t":"NatType","c":null})"), R"({"t":"NatType","c":0})");
  EXPECT_EQ(request(client, R"({"t":"WaylandScreencastRestoreToken","c":["k","get"]})"),
            R"({"t":"WaylandScreencastRestoreToken","c":["k",""]})");
  const auto id = request(client, R"({"t":"Config","c":["id",null]})");
  ASSERT_TRUE(id.has_value());
  // Only the start is compared, as the id itself is not known beforehand.
  EXPECT_EQ(id->rfind(R"({"t":"Config","c":["id",")", 0), 0u) << *id;
  const std::string logs = read_service_logs(home_.path());
  EXPECT_NE(logs.find("Failed to load config '" + (dir / "Quorvane2.toml").string() +
                      "': Failed to read configuration file"),
            std::string::npos)
      << logs;
  // A fifo holds nothing worth keeping aside.
  EXPECT_FALSE(fs::exists(dir / "Quorvane2.toml.bad"));
}

// A small tmpfs mounted over a directory for the life of the object; skips when the system
// does not let us mount one.
class SmallTmpfs {
 public:
  // A failed mount is only noted in mounted_. The caller must ask mounted() before fill(), which
  // would otherwise go on writing to the real disk under dir.
  SmallTmpfs(const fs::path& dir, const char* size) : dir_(dir) {
    fs::create_directories(dir);
    const std::string options = std::string("size=") + size + ",mode=0755";
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallTmpfs() {
    // MNT_DETACH takes the mount out of the tree even while files on it are still open. This must
    // happen before the home around it is removed; a local of the test body dies before the
    // fixture's members, which gives that order.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

  // Writes one file until the file system is full.
  void fill(const std::string& name) {
    const int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    // A short write still returns a positive count, so the loop goes on until write fails for lack
    // of room. With 256k that is after at most 64 full blocks of 4096 bytes.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

TEST_F(RecordFilesE2e, StoresOnAFullDiskLeaveNoTemporaryFiles) {
  const fs::path dir = config_dir(home_.path());
  SmallTmpfs disk(dir, "256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Filled before the service starts, so its first store already meets a full disk.
  disk.fill("filler");
  ServiceProcess service(home_.path());
  ASSERT_TRUE(service.wait_until_serving()) << service.output();
  RawClient client;
  ASSERT_TRUE(client.connect());
  // The value differs in each round, so no set is a mere repeat of the stored map.
  for (int i = 0; i < 20; ++i) {
    const std::string set = R"({"t":"Options","c":{"full-disk":")" + std::to_string(i) + R"("}})";
    ASSERT_EQ(request(client, set), kOptionsAck);
  }
  EXPECT_TRUE(wait_for_log(home_.path(), "Failed to store 2 config: "));
  // An exact list: neither a temporary file nor a new record file may appear, not even an empty
  // one.
  EXPECT_EQ(file_names(dir), std::vector<std::string>{"filler"});
}

TEST_F(RecordFilesE2e, TemporaryFilesOfADeadServiceAreRemovedAtStart) {
  const fs::path dir = config_dir(home_.path());
  fs::create_directories(dir);
  write_file(dir / "Quorvane2.toml", "serial = 3\n");
  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(getpid());
  struct Case {
    const char* name;
    std::string file;
    bool removed;
  };
  const Case kCases[] = {
      {"main record", "Quorvane." + dead + "_ThreadId(2)_1760000000000000001", true},
      {"second record", "Quorvane2." + dead + "_ThreadId(1)_1760000000000000002", true},
      {"local record", "Quorvane_local." + dead + "_ThreadId(5)_3", true},
      {"hardware-codec record", "Quorvane_hwcodec." + dead + "_ThreadId(3)_1760000000000000005",
       true},
      {"hardware-codec store of a live process",
       "Quorvane_hwcodec." + live + "_ThreadId(3)_1760000000000000006", false},
      {"store of a live process", "Quorvane2." + live + "_ThreadId(1)_1760000000000000004", false},
      {"not the store's naming", "Quorvane2.backup", false},
  };
  for (const auto& c : kCases) write_file(dir / c.file, "partial = ");
  ServiceProcess service(home_.path());
  ASSERT_TRUE(service.wait_until_serving()) << service.output();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(dir / c.file), !c.removed);
  }
  EXPECT_EQ(read_file(dir / "Quorvane2.toml"), "serial = 3\n");
}

// In a container the service is pid 1 at every start, so the temporary files a crash left
// carry the pid the new service has: they go all the same.
TEST_F(RecordFilesE2e, TemporaryFilesOfAnEarlierServiceOfTheSamePidAreRemovedAtStart) {
  if (geteuid() != 0) GTEST_SKIP() << "a pid namespace of its own needs root";
  const fs::path dir = config_dir(home_.path());
  fs::create_directories(dir);
  write_file(dir / "Quorvane2.toml", "serial = 3\n");
  struct Case {
    const char* name;
    std::string file;
    bool removed;
  };
  const Case kCases[] = {
      {"second record", "Quorvane2.1_ThreadId(2)_5", true},
      {"hardware-codec record", "Quorvane_hwcodec.1_ThreadId(2)_5", true},
      {"not the store's naming", "Quorvane2.1_ThreadId(2)_5.old", false},
  };
  for (const auto& c : kCases) write_file(dir / c.file, "partial = ");
  ServiceProcess service(home_.path(), {}, std::nullopt, std::nullopt, /*as_pid_one=*/true);
  ASSERT_TRUE(service.wait_until_serving()) << service.output();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(dir / c.file), !c.removed);
  }
  EXPECT_EQ(read_file(dir / "Quorvane2.toml"), "serial = 3\n");
}

TEST_F(RecordFilesE2e, SecretsTooLongToStoreAreRefusedAndTheOldOnesKept) {
  // One more than the 128 characters named in the log message below, so the shortest length that
  // must be refused.
  const std::string too_long(129, 'p');
  struct Case {
    const char* name;
    std::string old_set;
    std::string long_set;
    std::string query;
    std::string reply;  // to the query, before and after a restart
  };
  // The proxy row changes the address and the user name as well. Getting port 1080 and "u" back
  // shows that the whole set was refused, not just its password.
  const Case kCases[] = {
      {"permanent password",
       R"({"t":"Config","c":["permanent-password","old-pw"]})",
       R"({"t":"Config","c":["permanent-password",")" + too_long + R"("]})",
       R"({"t":"Config","c":["permanent-password",null]})",
       R"({"t":"Config","c":["permanent-password","old-pw"]})"},
      {"unlock PIN",
       R"({"t":"Config","c":["unlock-pin","2468"]})",
       R"({"t":"Config","c":["unlock-pin",")" + too_long + R"("]})",
       R"({"t":"Config","c":["unlock-pin",null]})",
       R"({"t":"Config","c":["unlock-pin","2468"]})"},
      {"proxy password",
       R"({"t":"Socks","c":{"proxy":"socks5://127.0.0.1:1080","username":"u","password":"pp"}})",
       R"({"t":"Socks","c":{"proxy":"socks5://127.0.0.1:1081","username":"v","password":")" +
           too_long + R"("}})",
       R"({"t":"Socks","c":null})",
       R"({"t":"Socks","c":{"proxy":"socks5://127.0.0.1:1080","username":"u","password":"pp"}})"},
  };
  {
    ServiceProcess service(home_.path());
    ASSERT_TRUE(service.wait_until_serving()) << service.output();
    RawClient client;
    ASSERT_TRUE(client.connect());
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(client.send_frame(c.old_set));
      ASSERT_TRUE(client.send_frame(c.long_set));
      // The sets get no reply, so the next frame must answer the query. A frame sent for a refused
      // set would be read here instead and fail the comparison.
      EXPECT_EQ(request(client, c.query), c.reply);
    }
  }
  // The first service ended with the block above, so these values can only come from the disk.
  ServiceProcess again(home_.path());
  ASSERT_TRUE(again.wait_until_serving()) << again.output();
  RawClient client;
  ASSERT_TRUE(client.connect());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request(client, c.query), c.reply);
  }
  const std::string logs = read_service_logs(home_.path());
  EXPECT_NE(logs.find("Refused to set the permanent password: longer than 128 characters"),
            std::string::npos);
  // All rows share the same long value, so one search covers every refused secret.
  EXPECT_EQ(logs.find(too_long), std::string::npos);
}

}  // namespace
}  // namespace quorvane::testing
