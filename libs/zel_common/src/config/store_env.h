// The one environment of a configuration store: everything it asks of the operating system
// and the outside (file paths, the clock, randomness, the device's identity, background
// jobs, and the rename and fsync of the file writes), so tests replace any part of it.
// Thread: every member may be called from any thread at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "libs/zel_common/src/platform/net_identity.h"

namespace zel_common::config {

using platform::MacAddress;

struct StoreEnv {
  // The file of the record with this suffix ("" Config, "2" Config2, "_local" LocalConfig).
  std::function<std::filesystem::path(std::string_view suffix)> file_path;
  // The one clock of the store: trusted-device ages and temporary file names.
  std::function<std::chrono::system_clock::time_point()> now;
  // Cryptographically secure random bytes.
  std::function<void(uint8_t*, size_t)> random_bytes;
  // Key source of the protected form; none falls back to the device's public key.
  std::function<std::optional<std::string>()> platform_uuid;
  std::function<tl::expected<std::optional<MacAddress>, std::error_code>()> mac_address;
  std::function<tl::expected<std::string, std::error_code>()> host_name;
  // Called on each store of a record, with its suffix, before the file is written.
  std::function<void(std::string_view suffix)> on_store;
  // Runs a job on a detached background thread (the new key pair's store).
  // REQUIRES: never runs the job inline (it takes the Config write lock), and runs every
  // job before the store is destroyed (the destructor waits for them).
  std::function<void(std::function<void()>)> spawn_detached;
  // rename(2) and fsync(2): 0, or -1 with errno set.
  std::function<int(const char* from, const char* to)> rename;
  std::function<int(int fd)> fsync;

  static StoreEnv system();
};

// StoreEnv::system(), made once; for the file writes that belong to no store.
const StoreEnv& default_store_env();

}  // namespace zel_common::config
