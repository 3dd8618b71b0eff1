// Runs code whose work ends the process (the relaunch after Close) in a forked child over a
// FakePlatform that reports each relaunch and terminate request back through a pipe, so a
// test sees what was asked of the platform, when, and how the process ended. The child
// stamps each request with its own steady clock (one clock for all processes of the
// machine): the parent may read the pipe late on a loaded machine.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/src/platform/fake_platform.h"

namespace quorvane::testing {

struct ExitChildRun {
  struct Request {
    std::string name;
    std::chrono::nanoseconds at;  // since the child was started, as the child saw it
  };
  std::vector<Request> requests;
  int exit_status = -1;  // -1: a signal ended it, or the time limit
};

// REQUIRES: `start` returns, and what it started ends the process within `limit`.
inline ExitChildRun run_until_exit(const std::function<void(FakePlatform&)>& start,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  using Clock = std::chrono::steady_clock;
  ExitChildRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  const auto started = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    FakePlatform platform;
    platform.on_request = [out = fds[1]](const char* name) {
      const auto now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
      const std::string line = std::string(name) + " " + std::to_string(now.count()) + "\n";
      (void)!::write(out, line.data(), line.size());
    };
    start(platform);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return run;
  }
  // The pipe reaches its end when the child has ended.
  std::string pending;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(started + limit - Clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    // "<name> <steady-clock nanoseconds>" per request.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      const std::string_view line(pending.data(), nl);
      const size_t space = line.rfind(' ');
      int64_t stamp = 0;
      if (space != std::string_view::npos) {
        std::from_chars(line.data() + space + 1, line.data() + line.size(), stamp);
      }
      const Clock::time_point when(
          std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(stamp)));
      run.requests.push_back(
          {std::string(line.substr(0, space)),
           std::chrono::duration_cast<std::chrono::nanoseconds>(when - started)});
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  return run;
}

}  // namespace quorvane::testing
