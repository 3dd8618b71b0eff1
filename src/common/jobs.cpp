#include "src/common/jobs.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "libs/rezir/src/common/hwcodec.h"
#include "libs/zel_common/src/config/config.h"
#include "libs/zel_common/src/config/config_paths.h"
#include "libs/zel_common/src/lib.h"
#include "libs/zel_common/src/logger.h"
#include "src/common/handler_services.h"
#include "src/common/nat_test.h"
#include "src/common/rendezvous_latency.h"
#include "src/platform/platform.h"
#include "src/server/input_service/input_service.h"

namespace libquorvane::common {

namespace {

namespace cfg = zel_common::config;

constexpr std::string_view kTarget = "libquorvane::common";

std::mutex& exit_route_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(int)>& exit_route() {  // guarded by exit_route_mutex()
  static std::function<void(int)> route;
  return route;
}

// Each subsystem fills in its own method here.
class ProcessJobs final : public Jobs {
 public:
  explicit ProcessJobs(const platform::Platform& platform) : platform_(platform) {}

  // The public IPv6 discovery and the NAT test; the caller has found the direct-connection
  // flag changed (test_network_if_direct_changed).
  void start_nat_test() override { spawn_network_tests(); }
  void start_latency_test() override {
    try {
      std::thread(static_cast<void (*)()>(test_rendezvous_server)).detach();
    } catch (const std::system_error& e) {
      LOG_ERROR(kTarget, "Failed to start the latency test: {}", e.what());
    }
  }
  void start_codec_probe() override { rezir::common::hwcodec::start_hwcodec_check(); }
  // Runs here, not elsewhere: the key-ups must be posted before the exit that follows.
  void release_held_keys() override { server::input_service::release_held_keys_at_exit(); }
  // The main instance's end: its socket file goes, and after the pauses (other connections
  // are served meanwhile) the platform starts the application anew and this process ends.
  // Once per process: a second Close during the pauses finds it under way.
  void relaunch() override {
    if (relaunching_.exchange(true)) return;
    std::error_code ignored;
    std::filesystem::remove(cfg::ipc_path(""), ignored);
    try {
      std::thread([this] { relaunch_after_pauses(); }).detach();
    } catch (const std::system_error& e) {
      LOG_ERROR(kTarget, "Failed to start the relaunch: {}", e.what());
      exit_process(255);
    }
  }

  void exit_process(int status) override {
    std::function<void(int)> route;
    {
      std::lock_guard lock(exit_route_mutex());
      route = exit_route();
    }
    if (route) route(status);
    end_process(status);
  }

 private:
  void relaunch_after_pauses() {
    std::this_thread::sleep_for(kBeforeRelaunch);
    platform_.relaunch_app();
    std::this_thread::sleep_for(kBeforeTerminate);
    terminate_app(platform_);
    exit_process(255);
  }

  static constexpr std::chrono::milliseconds kBeforeRelaunch{1500};
  static constexpr std::chrono::milliseconds kBeforeTerminate{300};
  const platform::Platform& platform_;
  std::atomic<bool> relaunching_{false};
};

}  // namespace

std::unique_ptr<Jobs> make_process_jobs(const platform::Platform& platform) {
  return std::make_unique<ProcessJobs>(platform);
}

Jobs& process_jobs() {
  static ProcessJobs jobs(platform::default_platform());
  return jobs;
}

// A record whose last store failed gets one more try. Static destructors never run:
// detached job threads may still use what they would free.
void end_process(int status, const std::function<void()>& before_end) {
  cfg::ConfigStore::global().store_unstored();
  if (before_end) before_end();
  zel_common::flush_log();
  ::_exit(status);
}

void set_exit_route(std::function<void(int status)> route) {
  std::lock_guard lock(exit_route_mutex());
  exit_route() = std::move(route);
}

}  // namespace libquorvane::common
