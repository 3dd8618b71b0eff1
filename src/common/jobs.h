// The work a message sets going beyond its reply: the background NAT and latency tests, the
// hardware-codec probe child, the release of held keys and the process's own relaunch or
// exit. The message handler decides and calls these; it never starts a thread, a child or an
// exit itself, so tests give it a recording fake. Any thread may call every method; each
// returns at once, the work running elsewhere (its own thread and runtime).
#pragma once

#include <functional>
#include <memory>

namespace libquorvane::platform {
class Platform;
}

namespace libquorvane::common {

class Jobs {
 public:
  virtual ~Jobs() = default;

  virtual void start_nat_test() = 0;
  virtual void start_latency_test() = 0;
  virtual void start_codec_probe() = 0;
  virtual void release_held_keys() = 0;
  virtual void relaunch() = 0;
  virtual void exit_process(int status) = 0;
};

// The process-wide jobs, over the default platform. A job whose subsystem is not in this
// build only logs at debug level. Their exit_process takes the exit route when one is set,
// else ends the process at once.
Jobs& process_jobs();
// Jobs like the process-wide ones whose relaunch asks the given platform to start the
// application and to terminate it; for tests. Each has its own once-only relaunch.
// REQUIRES: platform outlives the jobs.
std::unique_ptr<Jobs> make_process_jobs(const platform::Platform& platform);

// Ends the process with the status: what a failed store left unstored is stored, then
// `before_end` runs (the IPC server sends the replies it has made), the log is flushed and
// the process exits without running static destructors.
[[noreturn]] void end_process(int status, const std::function<void()>& before_end = {});

// How process_jobs().exit_process ends the process while the IPC server serves: the route
// ends it on the server's thread once the replies made are out; should it return, the
// calling thread ends the process itself. Empty: no route. Any thread.
void set_exit_route(std::function<void(int status)> route);

}  // namespace libquorvane::common
