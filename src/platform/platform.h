// What the service asks of the operating system, behind one narrow interface so that tests
// can swap in a fake: peer credentials, the console user, the process table, the executable,
// the effective user's name, the process arguments and the application's end and relaunch.
// default_platform() is the Linux one.
// Every method may be called from any thread; implementations keep no mutable state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace libquorvane::platform {

struct PeerCredentials {
  uint32_t uid = 0;  // effective user id of the peer
  uint32_t gid = 0;
  int64_t pid = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Credentials of the process at the other end of a connected Unix-domain socket.
  virtual tl::expected<PeerCredentials, std::error_code> peer_credentials(int fd) const = 0;
  // User id of the user logged in at the console; none on a headless machine.
  virtual std::optional<uint32_t> console_uid() const = 0;
  // Name of the process with this id as the process table gives it; none when there is none.
  virtual std::optional<std::string> process_name(int64_t pid) const = 0;
  virtual int64_t current_pid() const = 0;
  virtual uint32_t effective_uid() const = 0;
  virtual std::optional<std::filesystem::path> executable_path() const = 0;
  // Name of the effective user in the user database, exactly as stored; none when the
  // lookup fails or finds no entry.
  virtual std::optional<std::string> effective_user_name() const = 0;
  // The executable path and the arguments, in order, as the process was started.
  virtual std::vector<std::string> process_arguments() const = 0;
  // Asks the process's application object to terminate; returns when the request returns.
  // A service process on Linux has no application object: the request returns at once.
  virtual void terminate_app() const = 0;
  // Starts the application anew, as a new instance, before this one terminates (the
  // relaunch at the end of Close in a main instance). Linux has no application bundle to
  // start: nothing runs, a debug line says so.
  virtual void relaunch_app() const = 0;
};

// The Linux implementation reading the given /proc and systemd run-time trees.
std::unique_ptr<Platform> make_linux_platform(
    std::filesystem::path proc_root = "/proc",
    std::filesystem::path seats_dir = "/run/systemd/seats");

// The process-wide Linux implementation.
const Platform& default_platform();

}  // namespace libquorvane::platform
