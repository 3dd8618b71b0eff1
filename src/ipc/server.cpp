#include "src/ipc/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "libs/zel_common/src/config_paths.h"
#include "libs/zel_common/src/logger.h"

namespace libquorvane::ipc {

namespace {

constexpr std::string_view kTarget = "libquorvane::ipc";
constexpr int kBacklog = 1024;
// A pid is at most 20 digits; anything longer is no number, so there is no need to read it.
constexpr size_t kPidFileReadLimit = 64;

ServerError os_error(int err) {
  std::error_code code(err, std::system_category());
  return ServerError{code.message(), code};
}

}  // namespace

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
  if (!zel_common::config::is_valid_utf8(text)) text.clear();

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

bool peer_admitted(const tl::expected<platform::PeerCredentials, std::error_code>& peer,
                   const platform::Platform& platform) {
  if (!peer) return false;
  if (peer->uid == 0 || peer->uid == platform.effective_uid()) return true;
  const auto console = platform.console_uid();
  return console && *console == peer->uid;
}

}  // namespace libquorvane::ipc
