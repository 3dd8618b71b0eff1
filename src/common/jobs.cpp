#include "src/common/jobs.h"

#include "libs/rezir/src/common/hwcodec.h"
#include "libs/zel_common/src/logger.h"

namespace libquorvane::common {

namespace {

constexpr std::string_view kTarget = "libquorvane::common";

// Each subsystem fills in its own method here.
class ProcessJobs final : public Jobs {
 public:
  void start_nat_test() override { LOG_DEBUG(kTarget, "no NAT test in this build"); }
  void start_latency_test() override { LOG_DEBUG(kTarget, "no latency test in this build"); }
  void start_codec_probe() override { rezir::common::hwcodec::start_hwcodec_check(); }
  void release_held_keys() override { LOG_DEBUG(kTarget, "no held keys in this build"); }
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
