#include "src/common/jobs.h"

#include <system_error>
#include <thread>

#include "libs/rezir/src/common/hwcodec.h"
#include "libs/zel_common/src/logger.h"
#include "src/common/nat_test.h"
#include "src/common/rendezvous_latency.h"
#include "src/server/input_service/input_service.h"

namespace libquorvane::common {

namespace {

constexpr std::string_view kTarget = "libquorvane::common";

// Each subsystem fills in its own method here.
class ProcessJobs final : public Jobs {
 public:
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
  void relaunch() override { LOG_DEBUG(kTarget, "no relaunch in this build"); }
  void exit_process(int status) override {
    LOG_DEBUG(kTarget, "no exit job in this build (status {})", status);
  }
};

}  // namespace

Jobs& process_jobs() {
  static ProcessJobs jobs;
  return jobs;
}

}  // namespace libquorvane::common
