// Feeds arbitrary bytes to the record loaders as the content of a record file: the first
// byte picks the record (Config, Config2, LocalConfig), the rest is the file. A load must
// never crash, whatever the file holds, and must leave a record that the store can write and
// that loads back the same.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zel_common/src/config/config.h"

namespace {

namespace fs = std::filesystem;
using zel_common::config::ConfigStore;
using zel_common::config::StoreEnv;

constexpr std::string_view kSuffixes[] = {"", "2", "_local"};

constexpr std::string_view kWorkPrefix = "toml_records_fuzz-";

// A directory of this process's own, in memory when the machine has /dev/shm. It goes at
// exit; one that a crashed run left behind goes at the next start, once its process is gone.
class WorkDir {
 public:
  WorkDir() {
    const fs::path base =
        fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    remove_abandoned(base);
    path_ = base / (std::string(kWorkPrefix) + std::to_string(getpid()));
    fs::create_directories(path_);
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  static void remove_abandoned(const fs::path& base) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base, ec)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(kWorkPrefix)) continue;
      const pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + kWorkPrefix.size()));
      if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) fs::remove_all(e.path(), ec);
    }
  }

  fs::path path_;
};

const fs::path& work_dir() {
  static const WorkDir dir;
  return dir.path();
}

fs::path record_path(std::string_view suffix) {
  return work_dir() / ("Quorvane" + std::string(suffix) + ".toml");
}

// Fixed, deterministic surroundings: no machine identity, no threads left running.
StoreEnv fuzz_env(std::vector<std::function<void()>>& jobs) {
  StoreEnv env = StoreEnv::system();
  env.file_path = record_path;
  env.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  env.random_bytes = [](uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 37 + 11);
  };
  env.platform_uuid = [] {
    return std::optional<std::string>("4C4C4544-0042-3510-8052-B4C04F4E5031");
  };
  env.mac_address = [] {
    return tl::expected<std::optional<zel_common::platform::MacAddress>, std::error_code>(
        std::nullopt);
  };
  env.host_name = [] { return tl::expected<std::string, std::error_code>("fuzz-host"); };
  env.spawn_detached = [&jobs](std::function<void()> job) { jobs.push_back(std::move(job)); };
  return env;
}

// Protected fields keep at most 128 characters on disk; longer ones are dropped by design.
// The first argument is the record as loaded, the second as read back after the store.
bool survives(const std::string& plain) {
  return plain.size() <= zel_common::config::kMaxProtectedLen;
}
bool same_protected(const std::string& a, const std::string& b) {
  return !survives(a) || a == b;
}

bool same_config(const zel_common::config::Config& a, const zel_common::config::Config& b) {
  return same_protected(a.id, b.id) && same_protected(a.password, b.password) && a.salt == b.salt &&
         a.key_pair == b.key_pair && a.key_confirmed == b.key_confirmed &&
         a.keys_confirmed == b.keys_confirmed;
}

bool same_config2(const zel_common::config::Config2& a, const zel_common::config::Config2& b) {
  if (a.socks.has_value() != b.socks.has_value()) return false;
  if (a.socks && (a.socks->proxy != b.socks->proxy || a.socks->username != b.socks->username ||
                  !same_protected(a.socks->password, b.socks->password)))
    return false;
  return a.rendezvous_server == b.rendezvous_server && a.nat_type == b.nat_type &&
         a.serial == b.serial && same_protected(a.unlock_pin, b.unlock_pin) &&
         a.trusted_devices == b.trusted_devices && a.options == b.options;
}

void clear_dir() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(work_dir(), ec)) fs::remove_all(e.path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t which = data[0] % 3;
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  clear_dir();
  {
    std::ofstream out(record_path(kSuffixes[which]), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  std::vector<std::function<void()>> jobs;
  zel_common::config::Config config;
  zel_common::config::Config2 config2;
  zel_common::config::LocalConfig local;
  {
    ConfigStore store(fuzz_env(jobs));
    config = store.get_config();
    config2 = store.get_config2();
    local = store.get_local_config();
    for (size_t i = 0; i < jobs.size(); ++i) jobs[i]();
    jobs.clear();
    // Whatever was loaded is stored again by a change, then read back by a fresh store.
    store.modify_config([](auto&) { return true; });
    store.modify_config2([](auto&) { return true; });
    store.modify_local_config([](auto&) { return true; });
    for (size_t i = 0; i < jobs.size(); ++i) jobs[i]();
    jobs.clear();
  }
  {
    ConfigStore again(fuzz_env(jobs));
    if (!same_config2(config2, again.get_config2())) std::abort();
    if (!(again.get_local_config() == local)) std::abort();
    if (!same_config(config, again.get_config())) std::abort();
    for (size_t i = 0; i < jobs.size(); ++i) jobs[i]();
  }
  return 0;
}
