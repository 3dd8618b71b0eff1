#include "libs/zel_common/src/config/store_env.h"

#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "libs/zel_common/src/config/config_paths.h"
#include "libs/zel_common/src/platform/platform_uuid.h"

namespace zel_common::config {

StoreEnv StoreEnv::system() {
  StoreEnv env;
  env.file_path = [](std::string_view suffix) { return config_file_path(suffix); };
  env.now = [] { return std::chrono::system_clock::now(); };
  env.random_bytes = [](uint8_t* out, size_t n) {
    if (sodium_init() < 0) std::abort();
    randombytes_buf(out, n);
  };
  env.platform_uuid = [] { return platform::read_platform_uuid(); };
  env.mac_address = [] { return platform::read_mac_address(); };
  env.host_name = [] { return platform::read_host_name(); };
  env.on_store = [](std::string_view) {};
  env.spawn_detached = [](std::function<void()> job) {
    try {
      std::thread(std::move(job)).detach();
    } catch (const std::system_error&) {
      std::fputs("failed to spawn thread\n", stderr);
      std::abort();
    }
  };
  env.rename = [](const char* from, const char* to) { return ::rename(from, to); };
  env.fsync = [](int fd) { return ::fsync(fd); };
  return env;
}

const StoreEnv& default_store_env() {
  static const StoreEnv env = StoreEnv::system();
  return env;
}

}  // namespace zel_common::config
