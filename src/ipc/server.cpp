#include "src/ipc/server.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "libs/inputsim/src/platform/main_queue.h"
#include "libs/zel_common/src/config/config.h"
#include "libs/zel_common/src/config/config_paths.h"
#include "libs/zel_common/src/logger.h"
#include "libs/zel_common/src/text/utf8.h"
#include "src/common/jobs.h"
#include "src/ipc/connection.h"
#include "src/ipc/connection_loop.h"
#include "src/ipc/handler.h"

namespace libquorvane::ipc {

namespace {

constexpr std::string_view kTarget = "libquorvane::ipc";
constexpr int kBacklog = 1024;
// A pid is at most 20 digits; anything longer is no number, so there is no need to read it.
constexpr size_t kPidFileReadLimit = 64;

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

// After an accept error (out of descriptors, say) the loop waits this long before the next
// try, so it does not spin while the condition lasts.
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);
constexpr uint64_t kProbeLimitMs = 1000;
// How long peers that do not read may hold back the exit, all of them together.
constexpr auto kExitSendLimit = std::chrono::milliseconds(1000);
// An exit asked on another thread that the server's thread has not carried out by then is
// carried out by the asking thread (the server's thread is stuck).
constexpr auto kExitHandoffLimit = std::chrono::seconds(5);

ServerError os_error(int err) {
  std::error_code code(err, std::system_category());
  return ServerError{code.message(), code};
}

ServerError start_error(std::string message, std::errc code) {
  return ServerError{std::move(message), std::make_error_code(code)};
}

ServerError already_running() {
  ServerError error = os_error(EADDRINUSE);
  error.already_running = true;
  return error;
}

// Who answers at the socket the pid file points to.
enum class Probe { Nobody, Instance, OtherUser };

// Only a listener of root or of our own user is another instance of this service; anyone
// else bound the path first to receive what the product's clients send.
asio::awaitable<Probe> probe_socket(const std::string& postfix, const std::string& path,
                                    const platform::Platform& platform) {
  auto probe = co_await connect_ipc_path(kProbeLimitMs, path, platform);
  std::optional<uint32_t> uid;
  if (probe) {
    const auto peer = platform.peer_credentials(probe->socket().native_handle());
    if (peer && (peer->uid == 0 || peer->uid == platform.effective_uid())) co_return Probe::Instance;
    if (peer) uid = peer->uid;
  } else if (!probe.error().text.starts_with(kUntrustedPeerText)) {
    co_return Probe::Nobody;
  }
  LOG_WARN(kTarget, "ipc{} socket at {} is held by another user ({}), not by this service",
           postfix, path, probe ? fmt::format("uid {}", uid.value_or(0)) : probe.error().text);
  co_return Probe::OtherUser;
}

// While it lives, an exit asked through the jobs ends the process on the server's thread,
// where the connections are served: nothing is handled once the exit runs there, and the
// replies made before it go out first. Made and destroyed on the server's thread.
class ExitOnServerThread {
 public:
  ExitOnServerThread(asio::io_context& io, ConnectionLoop& connections)
      : state_(std::make_shared<State>(&io, &connections)) {
    common::set_exit_route([state = state_](int status) { route(state, status); });
  }
  ~ExitOnServerThread() {
    common::set_exit_route(nullptr);
    std::lock_guard lock(state_->mutex);
    state_->io = nullptr;
    state_->connections = nullptr;
  }
  ExitOnServerThread(const ExitOnServerThread&) = delete;
  ExitOnServerThread& operator=(const ExitOnServerThread&) = delete;

 private:
  struct State {
    State(asio::io_context* io, ConnectionLoop* connections) : io(io), connections(connections) {}
    std::mutex mutex;
    asio::io_context* io;          // guarded by mutex; none once the server is gone
    ConnectionLoop* connections;   // guarded by mutex; used on the server's thread only
  };

  // Returns only when the process did not end; the caller ends it then.
  static void route(const std::shared_ptr<State>& state, int status) {
    std::unique_lock lock(state->mutex);
    if (state->io == nullptr) return;
    if (!state->io->get_executor().running_in_this_thread()) {
      asio::post(*state->io, [state, status] { end_here(*state, status); });
      lock.unlock();
      std::this_thread::sleep_for(kExitHandoffLimit);
      return;
    }
    lock.unlock();
    end_here(*state, status);
  }

  static void end_here(State& state, int status) {
    ConnectionLoop* connections;
    {
      std::lock_guard lock(state.mutex);
      connections = state.connections;
    }
    common::end_process(status, [connections] {
      if (connections != nullptr) connections->send_made_replies(kExitSendLimit);
    });
  }

  std::shared_ptr<State> state_;
};

struct Listening {
  stream_protocol::acceptor acceptor;
  InstanceLock lock;  // held as long as the listener
};

// Steps of the start-up: the socket directory, the instance lock, stale-socket removal,
// bind, listen, pid file.
asio::awaitable<tl::expected<Listening, ServerError>> new_listener(
    const std::string& postfix, const platform::Platform& platform) {
  auto fail = [&](const std::string& path, ServerError error) {
    LOG_ERROR(kTarget, "Failed to start ipc{} server at path {}: {}", postfix, path,
              error.message);
    return tl::unexpected(std::move(error));
  };
  const std::filesystem::path dir = zel_common::config::ipc_directory();
  if (auto claimed = claim_socket_directory(dir, platform.effective_uid()); !claimed) {
    co_return fail(dir.native(), std::move(claimed.error()));
  }
  const std::string path = zel_common::config::ipc_path(postfix);
  const std::filesystem::path pid_file = path + ".pid";
  if (path.empty()) {
    co_return fail(path, start_error("no usable socket directory " + dir.native(),
                                     std::errc::permission_denied));
  }

  // Taken before the stale check and held for good: of two services started at once, the
  // second finds the first here, before either has touched the socket.
  auto lock = take_instance_lock(path + ".lock", platform.effective_uid());
  if (!lock) co_return fail(path, std::move(lock.error()));

  bool stale = true;
  if (pid_file_names_live_instance(pid_file, platform)) {
    // Another instance answers: keep its socket, so the bind below fails.
    stale = co_await probe_socket(postfix, path, platform) != Probe::Instance;
  }
  if (stale) {
    for (const std::filesystem::path& old : {std::filesystem::path(path), pid_file}) {
      if (auto cleared = clear_path(old); !cleared) co_return fail(path, std::move(cleared.error()));
    }
  }

  auto fd = bind_listener_socket(path);
  if (!fd) {
    if (!stale && fd.error().code == std::errc::address_in_use) fd.error().already_running = true;
    co_return fail(path, std::move(fd.error()));
  }
  LOG_INFO(kTarget, "Started ipc{} server at path: {}", postfix, path);
  // Peers of other users (root, the console user) must be able to connect; admission is
  // by their uid.
  (void)chmod(path.c_str(), 0777);
  write_pid_file(pid_file, platform.current_pid());

  auto executor = co_await asio::this_coro::executor;
  stream_protocol::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(stream_protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    co_return fail(path, ServerError{ec.message(),
                                     std::error_code(ec.value(), std::system_category())});
  }
  co_return Listening{std::move(acceptor), std::move(*lock)};
}

asio::awaitable<tl::expected<void, ServerError>> run_ipc_accept_loop(std::string postfix,
                                                                     asio::io_context& io) {
  const platform::Platform& platform = platform::default_platform();
  auto listening = co_await new_listener(postfix, platform);
  if (!listening) co_return tl::unexpected(listening.error());
  stream_protocol::acceptor* listener = &listening->acceptor;
  auto executor = co_await asio::this_coro::executor;
  HandlerContext& context = HandlerContext::global();
  ConnectionLoop connections(io, {postfix, kMaxServedFrameLength,
                                  [&context](Data& message) {
                                    return handle_message(context, std::move(message));
                                  },
                                  &context.store});
  ExitOnServerThread exit_here(io, connections);
  asio::steady_timer pause(executor);
  // The error of the accepts failing since the last one that worked; logged only when a run
  // of failures begins, so a lasting shortage of descriptors gives one line.
  int failing_with = 0;

  for (;;) {
    boost::system::error_code ec;
    co_await listener->async_wait(stream_protocol::acceptor::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
    int err = ec ? ec.value() : 0;
    int fd = -1;
    if (!ec) {
      // accept4 so that no child process ever inherits a client connection.
      fd = ::accept4(listener->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) err = errno;
    }
    if (fd < 0) {
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      if (err != failing_with) {
        LOG_ERROR(kTarget, "Couldn't get client: {}", describe_accept_error(err));
        failing_with = err;
      }
      pause.expires_after(kAcceptErrorPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }

    failing_with = 0;

    if (!peer_admitted(platform.peer_credentials(fd), platform)) {
      ::close(fd);  // nothing is read from a peer we do not serve
      continue;
    }
    connections.add(fd);
  }
}

}  // namespace

tl::expected<void, ServerError> start_ipc_server(std::string_view postfix) {
  ignore_sigpipe();
  raise_descriptor_limit();
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::abort();
  }
  // A clean stop stores what a failed store left unstored, then ends as SIGTERM would.
  asio::signal_set stop(*runtime, SIGTERM);
  stop.async_wait([](const boost::system::error_code& ec, int) {
    if (ec) return;
    zel_common::config::ConfigStore::global().store_unstored();
    std::signal(SIGTERM, SIG_DFL);
    std::raise(SIGTERM);
  });
  tl::expected<void, ServerError> result;
  asio::co_spawn(*runtime, run_ipc_accept_loop(std::string(postfix), *runtime),
                 [&result, &stop](std::exception_ptr error, tl::expected<void, ServerError> r) {
                   // The server is over: the signal wait must not keep the runtime running.
                   stop.cancel();
                   if (error) {
                     result = tl::unexpected(ServerError{"the IPC server stopped by an error", {}});
                   } else {
                     result = std::move(r);
                   }
                 });
  // Work handed to the main queue (key releases) runs on this runtime, one item at a time.
  auto& main_queue = inputsim::platform::main_queue();
  main_queue.set_waker([executor = runtime->get_executor()] {
    asio::post(executor, [] { inputsim::platform::main_queue().drain(); });
  });
  runtime->run();
  main_queue.set_waker(nullptr);
  return result;
}

std::optional<uint64_t> parse_pid_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

bool pid_file_names_live_instance(const std::filesystem::path& pid_file,
                                  const platform::Platform& platform) {
  // The directory is writable by every user: never follow a planted link, never block on a
  // planted fifo, and only read a regular file.
  const int fd = open(pid_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  std::string text;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[kPidFileReadLimit + 1];
    size_t got = 0;
    while (got < sizeof(buf)) {
      const ssize_t n = read(fd, buf + got, sizeof(buf) - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a read error keeps what was read so far
      got += static_cast<size_t>(n);
    }
    text.assign(buf, got);
  }
  close(fd);
  if (!zel_common::is_valid_utf8(text)) text.clear();

  const auto pid = parse_pid_text(text);
  if (!pid || *pid == 0 || *pid > static_cast<uint64_t>(INT64_MAX)) return false;
  const auto other = platform.process_name(static_cast<int64_t>(*pid));
  const auto self = platform.process_name(platform.current_pid());
  return other && self && *other == *self;
}

void write_pid_file(const std::filesystem::path& pid_file, int64_t pid) {
  // A file planted by another user would stay theirs to rewrite, and a hard link would have
  // us truncate a file elsewhere: only a file made here and now is written.
  (void)unlink(pid_file.c_str());
  const int fd = open(pid_file.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return;
  (void)fchmod(fd, 0644);
  const std::string text = std::to_string(pid);
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Renames `path` to an unused "<path>.moved-<pid>-<n>" beside it.
tl::expected<std::filesystem::path, ServerError> move_aside(const std::filesystem::path& path) {
  for (int n = 1; n <= 100; ++n) {
    const std::string aside = fmt::format("{}.moved-{}-{}", path.native(), ::getpid(), n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return std::filesystem::path(aside);
    }
    if (errno != EEXIST) break;
  }
  const int err = errno;
  return tl::unexpected(ServerError{
      fmt::format("cannot move {} aside: {}", path.native(), std::strerror(err)),
      std::error_code(err, std::system_category())});
}

tl::expected<void, ServerError> move_aside_logged(const std::filesystem::path& path,
                                                  std::string_view why) {
  auto aside = move_aside(path);
  if (!aside) return tl::unexpected(std::move(aside.error()));
  LOG_WARN(kTarget, "Moved {} aside to {}: {}", path.native(), aside->native(), why);
  return {};
}

}  // namespace

tl::expected<void, ServerError> claim_socket_directory(const std::filesystem::path& dir,
                                                       uint32_t euid) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return tl::unexpected(os_error(errno));
  }
  if (S_ISDIR(st.st_mode) && (st.st_uid == euid || st.st_uid == 0)) return {};
  const std::string why = fmt::format("{} of uid {}", S_ISDIR(st.st_mode) ? "a directory" : "not a directory", st.st_uid);
  // Root may rename anything in the sticky /tmp; anyone else must leave it be.
  if (euid != 0) {
    return tl::unexpected(start_error(
        fmt::format("the socket directory {} is {}", dir.native(), why), std::errc::permission_denied));
  }
  return move_aside_logged(dir, why);
}

tl::expected<void, ServerError> clear_path(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno == EISDIR) return move_aside_logged(path, "a directory in place of a file");
  const int err = errno;
  return tl::unexpected(ServerError{
      fmt::format("cannot remove {}: {}", path.native(), std::strerror(err)),
      std::error_code(err, std::system_category())});
}

tl::expected<InstanceLock, ServerError> take_instance_lock(const std::filesystem::path& lock_file,
                                                           uint32_t euid) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Not blocking on a planted fifo, never through a link.
    const int fd = ::open(lock_file.c_str(),
                          O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int err = errno;
      // These say that something other than a file of ours is in the way.
      if (err != ELOOP && err != EACCES && err != EPERM && err != EISDIR && err != ENXIO) {
        return tl::unexpected(os_error(err));
      }
    } else {
      struct stat st {};
      const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == euid;
      if (ours) {
        // Nobody else may open it, so nobody else can hold it.
        if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
          const int err = errno;
          ::close(fd);
          if (err == EWOULDBLOCK) return tl::unexpected(already_running());
          return tl::unexpected(os_error(err));
        }
        // Locked, but only worth it when the path still names the file we locked.
        struct stat now {};
        if (::lstat(lock_file.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino) {
          return InstanceLock(fd);
        }
        ::close(fd);
        continue;
      }
      ::close(fd);
    }
    if (auto cleared = clear_path(lock_file); !cleared) return tl::unexpected(cleared.error());
    LOG_WARN(kTarget, "Replaced {}: it was not a lock file of this user", lock_file.native());
  }
  return tl::unexpected(start_error("cannot take the lock " + lock_file.native(),
                                    std::errc::resource_unavailable_try_again));
}

tl::expected<int, ServerError> bind_listener_socket(const std::string& path) {
  if (path.empty()) {
    // An empty address would make the kernel pick an abstract one for us.
    return tl::unexpected(ServerError{"no usable socket path",
                                      std::make_error_code(std::errc::no_such_file_or_directory)});
  }
  if (path.find('\0') != std::string::npos) {
    return tl::unexpected(ServerError{"data provided contains a nul byte",
                                      std::make_error_code(std::errc::invalid_argument)});
  }
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) {
    return tl::unexpected(ServerError{"path must be shorter than SUN_LEN",
                                      std::make_error_code(std::errc::invalid_argument)});
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(os_error(errno));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, kBacklog) != 0) {
    const int err = errno;
    close(fd);
    return tl::unexpected(os_error(err));
  }
  return fd;
}

std::string describe_accept_error(int err) {
  const char* name = ::strerrorname_np(err);
  return fmt::format("code {}, kind {}, message {}", err, name ? name : "unknown",
                     std::error_code(err, std::system_category()).message());
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

bool peer_admitted(const tl::expected<platform::PeerCredentials, std::error_code>& peer,
                   const platform::Platform& platform) {
  return peer && uid_admitted(peer->uid, platform);
}

}  // namespace libquorvane::ipc
