#include "src/ipc/server.h"

#include <fcntl.h>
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <exception>

#include "libs/inputsim/src/platform/main_queue.h"
#include "libs/zel_common/src/config_paths.h"
#include "libs/zel_common/src/utf8.h"
#include "libs/zel_common/src/logger.h"
#include "src/ipc/connection.h"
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

bool is_frame_too_long(const IoError& error) {
  return error.kind == IoErrorKind::InvalidData &&
         error.text == zel_common::bytes_codec::kTooBigPacketText;
}

ServerError os_error(int err) {
  std::error_code code(err, std::system_category());
  return ServerError{code.message(), code};
}

// Steps of the start-up: stale-socket removal, bind, listen, pid file.
asio::awaitable<tl::expected<stream_protocol::acceptor, ServerError>> new_listener(
    const std::string& postfix, const platform::Platform& platform) {
  const std::string path = zel_common::config::ipc_path(postfix);
  const std::filesystem::path pid_file = path + ".pid";

  bool stale = true;
  if (!path.empty() && pid_file_names_live_instance(pid_file, platform)) {
    auto probe = co_await connect_ipc(kProbeLimitMs, postfix);
    if (probe) {
      // Another instance answers: keep its socket, so the bind below fails.
      stale = false;
    }
  }
  if (stale && !path.empty()) (void)unlink(path.c_str());

  auto fd = bind_listener_socket(path);
  if (!fd) {
    LOG_ERROR(kTarget, "Failed to start ipc{} server at path {}: {}", postfix, path,
              fd.error().message);
    co_return tl::unexpected(fd.error());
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
    ServerError error{ec.message(), std::error_code(ec.value(), std::system_category())};
    LOG_ERROR(kTarget, "Failed to start ipc{} server at path {}: {}", postfix, path, error.message);
    co_return tl::unexpected(std::move(error));
  }
  co_return acceptor;
}

asio::awaitable<void> serve_ipc_connection(IpcConnection connection, std::string postfix) {
  connection.set_max_frame_length(kMaxServedFrameLength);
  for (;;) {
    auto next = co_await connection_next(connection);
    if (!next) {
      if (is_frame_too_long(next.error())) {
        LOG_WARN(kTarget, "ipc '{}' connection closed: a frame over {} bytes was announced",
                 postfix, kMaxServedFrameLength);
      } else {
        LOG_TRACE(kTarget, "ipc '{}' connection closed: {}", postfix, next.error().message());
      }
      co_return;
    }
    if (!next->has_value()) continue;  // a frame that did not decode: dropped
    // A reply that cannot be sent means the peer has gone; whatever else it sent is moot.
    if (!co_await handle_ipc_data(std::move(**next), connection)) co_return;
    // Let the other connections have their turn before reading this one again.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// The task of one connection; whatever goes wrong inside it ends that connection only.
asio::awaitable<void> connection_task(IpcConnection connection, std::string postfix) {
  try {
    co_await serve_ipc_connection(std::move(connection), std::move(postfix));
  } catch (const std::exception& e) {
    LOG_ERROR(kTarget, "ipc connection ended by an error: {}", e.what());
  } catch (...) {
    LOG_ERROR(kTarget, "ipc connection ended by an unknown error");
  }
}

asio::awaitable<tl::expected<void, ServerError>> run_ipc_accept_loop(std::string postfix) {
  const platform::Platform& platform = platform::default_platform();
  auto listener = co_await new_listener(postfix, platform);
  if (!listener) co_return tl::unexpected(listener.error());
  auto executor = co_await asio::this_coro::executor;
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
    stream_protocol::socket socket(executor);
    socket.assign(stream_protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    asio::co_spawn(executor, connection_task(IpcConnection(std::move(socket)), postfix),
                   asio::detached);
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
  tl::expected<void, ServerError> result;
  asio::co_spawn(*runtime, run_ipc_accept_loop(std::string(postfix)),
                 [&result](std::exception_ptr error, tl::expected<void, ServerError> r) {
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
  const int fd = open(pid_file.c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    (void)fchmod(fd, 0644);
    const std::string text = std::to_string(pid);
    (void)!write(fd, text.data(), text.size());
  }
  close(fd);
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
  if (!peer) return false;
  if (peer->uid == 0 || peer->uid == platform.effective_uid()) return true;
  const auto console = platform.console_uid();
  return console && *console == peer->uid;
}

}  // namespace libquorvane::ipc
