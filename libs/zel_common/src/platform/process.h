// Child processes and signals: start a program, ask without blocking whether it has ended,
// wait for it, send it a signal. One narrow interface, so that the code supervising a child
// runs in tests against a scripted stand-in; default_process_control() is the Linux one.
// Every method may be called from any thread; the Linux implementation keeps no state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "libs/zel_common/src/io_error.h"

namespace zel_common::platform {

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  enum class Kind : uint8_t { Exited, Signaled };
  Kind kind = Kind::Exited;
  int value = 0;

  static ExitStatus exited(int code) { return ExitStatus{Kind::Exited, code}; }
  static ExitStatus signaled(int signal) { return ExitStatus{Kind::Signaled, signal}; }
  // From a waitpid status of an ended child.
  static ExitStatus from_wait_status(int status);

  // "exit status: 0", "signal: 9".
  std::string display() const;
  // "ExitStatus(exit status: 0)".
  std::string debug() const;

  bool operator==(const ExitStatus&) const = default;
};

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;

  // Starts `program` with `args` after argument zero (the program text itself), with this
  // process's standard input, output and error, environment and working directory. A
  // program without a "/" is looked up on PATH. The child inherits no other descriptor, and
  // starts with every signal at its default disposition and none blocked.
  virtual tl::expected<pid_t, IoError> spawn(const std::filesystem::path& program,
                                             const std::vector<std::string>& args) = 0;
  // The calls below take one process: a pid of 0 or less (a group, or every process, to
  // waitpid and kill) fails with EINVAL.
  // Collects the child when it has ended; nullopt while it runs. After a status was given
  // once the pid is no longer ours: ECHILD (or another process's status) would follow.
  virtual tl::expected<std::optional<ExitStatus>, IoError> try_wait(pid_t pid) = 0;
  // Blocks until the child has ended and collects it.
  virtual tl::expected<ExitStatus, IoError> wait(pid_t pid) = 0;
  virtual tl::expected<void, IoError> signal(pid_t pid, int signal) = 0;
  // The path of the running executable; none when it cannot be read.
  virtual std::optional<std::filesystem::path> executable_path() const = 0;
};

std::unique_ptr<ProcessControl> make_linux_process_control();

// The process-wide Linux implementation; never destroyed, so detached threads may use it.
ProcessControl& default_process_control();

}  // namespace zel_common::platform
