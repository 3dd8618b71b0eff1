// The service's IPC server: makes sure one live service owns the socket (through the pid
// file beside it), binds it, admits local peers by user id and runs one task per connection
// that hands every message to the handler. All of it runs on one single-threaded runtime
// on the thread that calls start_ipc_server; an exit asked through the jobs while it serves
// ends the process on that thread too, once the replies made before it are sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "src/platform/platform.h"

namespace libquorvane::ipc {

// The longest frame a peer may send the service; far above any message it serves. A longer
// announced length ends that connection before any of the frame is held.
inline constexpr uint64_t kMaxServedFrameLength = uint64_t{64} << 20;

struct ServerError {
  std::string message;   // display text
  std::error_code code;  // the operating-system error, when there is one
  // Another live instance serves the socket: the one reason not to start that is no fault.
  bool already_running = false;
};

// The exclusive lock that one live service holds on its lock file, released when the object
// goes (for the service: never before the process ends).
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

 private:
  int fd_;
};

// Takes the lock on `lock_file`, a 0600 regular file of `euid` beside the pid file, made when
// missing. Anything else found there (another user's file, a link, a directory) is removed
// first; when it cannot be removed, the error says why. Held by another process: an error
// with already_running and the address-in-use text.
tl::expected<InstanceLock, ServerError> take_instance_lock(const std::filesystem::path& lock_file,
                                                           uint32_t euid);

// Makes sure the socket directory is not another user's before anything is put in it. A
// directory of `euid` or root, or none, is fine. Anything else (another user's directory, a
// link, a file) is moved aside (renamed beside itself, logged) when running as root, and is
// an error otherwise.
tl::expected<void, ServerError> claim_socket_directory(const std::filesystem::path& dir,
                                                       uint32_t euid);

// Makes room at `path` for a file of our own: nothing there is fine, a directory is moved
// aside, anything else is removed. Fails when it cannot be (another user's entry in the
// sticky directory, for a service that is not root).
tl::expected<void, ServerError> clear_path(const std::filesystem::path& path);

// Builds the runtime on the calling thread and serves the socket of the postfix. Returns
// only when the server cannot start (a live instance holds the socket, or binding fails).
tl::expected<void, ServerError> start_ipc_server(std::string_view postfix);

// The pid-file number: an optional "+", then decimal digits and nothing else, fitting 64
// bits. None for anything else.
std::optional<uint64_t> parse_pid_text(std::string_view text);

// True when the pid file names a live process other than a dead or foreign one: the number
// is not 0, and the process table holds it under the same name as this process. Only then
// is the old socket worth probing before it is removed.
bool pid_file_names_live_instance(const std::filesystem::path& pid_file,
                                  const platform::Platform& platform);

// Writes the pid as decimal digits into a new file of ours, mode 0644: whatever was at the
// path (a file another user planted, a link) is removed first, never written through.
// Failures are ignored.
void write_pid_file(const std::filesystem::path& pid_file, int64_t pid);

// A Unix stream socket bound to path and listening, non-blocking and close-on-exec.
tl::expected<int, ServerError> bind_listener_socket(const std::string& path);

// The accept-error text of the log: the number, the symbolic name and the system's text.
std::string describe_accept_error(int err);

// Raises the soft descriptor limit to the hard one, so that crowds of clients meet the
// kernel's limit rather than a low default.
void raise_descriptor_limit();

// Peers may talk to the service when their effective uid is root's, the service's own or
// the console user's. A failed credential read admits nobody.
bool peer_admitted(const tl::expected<platform::PeerCredentials, std::error_code>& peer,
                   const platform::Platform& platform);

}  // namespace libquorvane::ipc
