// A configuration store on a temporary directory with a fixed clock, a counting random
// source and a write counter, for the option, proxy, server, password and device tests, and
// a gate that holds every store before its file is written. Its detached jobs (the store of
// a new key pair) wait until the store is reopened or destroyed, which waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/zel_common/src/config/config.h"
#include "libs/zel_common/src/config/config_paths.h"
#include "libs/zel_common/src/config/settings_maps.h"
#include "tests/test_support.h"

namespace zel_common::config::testing {

// Puts the settings maps and the application name back when a test ends.
struct SettingsGuard {
  SettingsGuard() { reset_settings_maps(); }
  ~SettingsGuard() {
    reset_settings_maps();
    APP_NAME.set(std::string(kDefaultAppName));
  }
};

class TestStore {
 public:
  TestStore() { open(); }
  // Stores still held are let go first: the store's end joins its writer, which would wait
  // at the gate for ever when a test ends early.
  ~TestStore() {
    release_stores();
    run_jobs();
  }

  // A fresh store over the same directory, as after a restart.
  void open() {
    run_jobs();
    StoreEnv env = StoreEnv::system();
    env.file_path = [this](std::string_view suffix) {
      return dir_.path() / ("Quorvane" + std::string(suffix) + ".toml");
    };
    env.now = [this] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms));
    };
    env.platform_uuid = [] {
      return std::optional<std::string>("7d1c0b6e-5b8f-4e0a-9d3c-0f2a6c4e8b11");
    };
    env.mac_address = [] {
      return tl::expected<std::optional<MacAddress>, std::error_code>(
          MacAddress{0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
    };
    env.on_store = [this](std::string_view suffix) {
      std::unique_lock lock(mutex_);
      ++writes_[std::string(suffix)];
      gate_.wait(lock, [this] { return !held_; });
    };
    env.spawn_detached = [this](std::function<void()> job) {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    };
    store_ = std::make_unique<ConfigStore>(std::move(env));
  }

  ConfigStore& store() { return *store_; }
  int writes(const std::string& suffix) {
    std::lock_guard lock(mutex_);
    return writes_[suffix];
  }
  void reset_writes() {
    std::lock_guard lock(mutex_);
    writes_.clear();
  }
  // Stores that start from now on wait, once counted, until release_stores.
  void hold_stores() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release_stores() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    gate_.notify_all();
  }
  std::filesystem::path file(const std::string& suffix) const {
    return dir_.path() / ("Quorvane" + suffix + ".toml");
  }

  int64_t now_ms = 1'760'000'000'000;  // fixed clock

 private:
  void run_jobs() {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
  }

  quorvane::testing::TempDir dir_;
  std::mutex mutex_;
  std::condition_variable gate_;
  bool held_ = false;
  std::map<std::string, int> writes_;
  std::vector<std::function<void()>> jobs_;
  std::unique_ptr<ConfigStore> store_;
};

}  // namespace zel_common::config::testing
