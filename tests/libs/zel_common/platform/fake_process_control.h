// A scripted stand-in for the process interface: one child on a virtual clock that the
// test advances (through its own sleep), ending on its own after a set time, or when
// killed after a set delay, or never. Records every call. One thread at a time.
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/zel_common/src/platform/process.h"

namespace zel_common::platform::testing {

class FakeProcessControl : public ProcessControl {
 public:
  using ms = std::chrono::milliseconds;
  static constexpr pid_t kChildPid = 4242;

  // The script.
  std::optional<std::filesystem::path> exe = std::filesystem::path("/opt/quorvane/service");
  std::optional<IoError> spawn_error;
  std::optional<ms> exits_after;  // ends on its own this long after the start
  int exit_code = 0;
  std::optional<ms> dies_after_kill = ms(0);  // nullopt: SIGKILL has no effect
  std::optional<IoError> signal_error;
  // Errors of the non-blocking inquiries, by their 0-based index; others answer normally.
  std::vector<std::pair<int, IoError>> try_wait_errors;

  // The clock and the record.
  ms now{0};
  std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> spawns;
  std::vector<std::pair<int, ms>> signals;  // signal and when
  int try_waits = 0;
  int waits = 0;

  void sleep(ms d) {
    sleeps.push_back(d);
    now += d;
  }
  std::vector<ms> sleeps;

  tl::expected<pid_t, IoError> spawn(const std::filesystem::path& program,
                                     const std::vector<std::string>& args) override {
    spawns.emplace_back(program, args);
    if (spawn_error) return tl::unexpected(*spawn_error);
    started_ = now;
    return kChildPid;
  }

  tl::expected<std::optional<ExitStatus>, IoError> try_wait(pid_t pid) override {
    const int index = try_waits++;
    for (const auto& [i, error] : try_wait_errors) {
      if (i == index) return tl::unexpected(error);
    }
    if (pid != kChildPid || collected_) return tl::unexpected(IoError::from_errno(ECHILD));
    auto end = end_time();
    if (!end || now < *end) return std::optional<ExitStatus>();
    collected_ = true;
    return std::optional<ExitStatus>(status());
  }

  tl::expected<ExitStatus, IoError> wait(pid_t pid) override {
    ++waits;
    if (pid != kChildPid || collected_) return tl::unexpected(IoError::from_errno(ECHILD));
    auto end = end_time();
    if (!end) return tl::unexpected(IoError::from_errno(EINTR));  // never ends: give up
    if (now < *end) now = *end;
    collected_ = true;
    return status();
  }

  tl::expected<void, IoError> signal(pid_t, int sig) override {
    signals.emplace_back(sig, now);
    if (signal_error) return tl::unexpected(*signal_error);
    if (sig == SIGKILL && dies_after_kill && !killed_at_) killed_at_ = now + *dies_after_kill;
    return {};
  }

  std::optional<std::filesystem::path> executable_path() const override { return exe; }

 private:
  std::optional<ms> end_time() const {
    std::optional<ms> own = exits_after ? std::optional<ms>(started_ + *exits_after) : std::nullopt;
    if (own && killed_at_) return std::min(*own, *killed_at_);
    return own ? own : killed_at_;
  }
  ExitStatus status() const {
    const bool own = exits_after && started_ + *exits_after <= now &&
                     (!killed_at_ || started_ + *exits_after <= *killed_at_);
    return own ? ExitStatus::exited(exit_code) : ExitStatus::signaled(SIGKILL);
  }

  ms started_{0};
  std::optional<ms> killed_at_;
  bool collected_ = false;
};

}  // namespace zel_common::platform::testing
