// Runs the real service binary for end-to-end tests and talks to it over its fixed socket.
// The socket path is shared by every checkout on the machine, so a test holds E2eLock for as
// long as any service instance of it may run.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

inline constexpr const char* kSocketPath = "/tmp/Quorvane/ipc_service";
inline constexpr const char* kPidFilePath = "/tmp/Quorvane/ipc_service.pid";

// Exclusive flock on /tmp/quorvane-e2e.lock; blocks until it is ours. Throws when a process
// the tests did not start answers at the product's sockets.
class E2eLock {
 public:
  E2eLock();
  ~E2eLock();
  E2eLock(const E2eLock&) = delete;
  E2eLock& operator=(const E2eLock&) = delete;

 private:
  int fd_ = -1;
};

// One service process with HOME set to the given directory; killed and reaped on destruction.
class ServiceProcess {
 public:
  // REQUIRES: the caller holds an E2eLock. max_open_files, when given, is the process's
  // descriptor limit.
  // run_as, when given, is the user (and group) the service runs as.
  // as_pid_one: the service is pid 1 of a pid namespace of its own with a /proc of that
  // namespace, as in a container (REQUIRES: root). pid() is its pid as the test sees it.
  explicit ServiceProcess(const std::filesystem::path& home, std::vector<std::string> args = {},
                          std::optional<unsigned> max_open_files = std::nullopt,
                          std::optional<uid_t> run_as = std::nullopt, bool as_pid_one = false);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until this process serves the socket (its pid is in the pid file and the socket
  // accepts); false when it exited first or never got there.
  bool wait_until_serving();
  // Waits for the process to end; its exit status, or -1 when a signal ended it. A process
  // that is still running after 30 s fails the test and is killed.
  int wait_exit();
  bool running();
  void kill_and_reap();
  // Everything the process wrote to stdout and stderr.
  std::string output() const;

 private:
  // Collects the process when it has ended (options as for waitpid); true once collected.
  bool reap(int options);

  pid_t pid_ = -1;
  std::string pid_file_text_;  // the pid the service writes: its own, seen from inside
  bool reaped_ = false;
  int exit_status_ = -1;
  std::filesystem::path output_path_;
};

// A process that poses as a running service: named as the service binary is, optionally
// running as another user, optionally listening at the socket path and writing the pid file
// with its own pid. It never answers; it counts what clients send it. Killed and reaped on
// destruction.
class FakeInstance {
 public:
  struct Options {
    std::optional<uid_t> uid;  // none: the test's own user
    bool listen = true;
    bool write_pid_file = false;
  };
  // REQUIRES: the caller holds an E2eLock; nothing is at the socket path when listen is set.
  explicit FakeInstance(Options options);
  ~FakeInstance();
  FakeInstance(const FakeInstance&) = delete;
  FakeInstance& operator=(const FakeInstance&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until it is set up; false when it failed to (no bind, no uid change).
  bool ready();
  // Bytes clients sent it so far.
  size_t bytes_received();

 private:
  pid_t pid_ = -1;
  int report_fd_ = -1;  // one byte when set up, then every byte received
  bool ready_ = false;
  size_t received_ = 0;
};

// The frame header for a payload of this length, as the wire codec writes it.
std::string frame_header(size_t payload_length);

// A blocking client connection to the service socket, with a generous receive limit so a
// broken service fails the test instead of hanging it: after one read ran out of time,
// every later read fails at once.
class RawClient {
 public:
  RawClient();  // not connected
  ~RawClient();
  RawClient(RawClient&& other) noexcept;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connect(const std::string& path = kSocketPath);
  bool send_bytes(std::string_view bytes);
  bool send_frame(std::string_view payload) {
    return send_bytes(frame_header(payload.size()) + std::string(payload));
  }
  // Reads exactly n bytes; none on end of stream, error or time-out.
  std::optional<std::string> read_bytes(size_t n);
  // Reads one frame and returns its payload.
  std::optional<std::string> read_frame();
  // True when the service closes the connection without sending anything.
  bool closed_without_data();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool timed_out_ = false;
};

// Sends a payload and reads one reply frame.
std::optional<std::string> request(RawClient& client, std::string_view payload);

// The directory of the record files of a service run with this home.
std::filesystem::path config_dir(const std::filesystem::path& home);

// Every log line the service wrote under this home, all files concatenated.
std::string read_service_logs(const std::filesystem::path& home);

// Waits until the service's log under this home holds the text; false when it never does.
bool wait_for_log(const std::filesystem::path& home, std::string_view text);

}  // namespace quorvane::testing
