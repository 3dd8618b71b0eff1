// The work a message sets going beyond its reply: the background NAT and latency tests, the
// hardware-codec probe child, the release of held keys and the process's own relaunch or
// exit. The message handler decides and calls these; it never starts a thread, a child or an
// exit itself, so tests give it a recording fake. Any thread may call every method; each
// returns at once, the work running elsewhere (its own thread and runtime).
#pragma once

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

// The process-wide jobs. A job whose subsystem is not in this build only logs at debug level.
Jobs& process_jobs();

}  // namespace libquorvane::common
