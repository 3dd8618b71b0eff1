// A Jobs that records the name of each call in order and does nothing else.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "src/common/jobs.h"

namespace quorvane::testing {

class RecordingJobs final : public libquorvane::common::Jobs {
 public:
  void start_nat_test() override { record("start_nat_test"); }
  void start_latency_test() override { record("start_latency_test"); }
  void start_codec_probe() override { record("start_codec_probe"); }
  void release_held_keys() override { record("release_held_keys"); }
  void relaunch() override { record("relaunch"); }
  void exit_process(int status) override { record("exit_process " + std::to_string(status)); }

  // Called with each call's name as it is made, before it is recorded.
  std::function<void(const std::string&)> on_call;

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) {
    if (on_call) on_call(call);
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace quorvane::testing
