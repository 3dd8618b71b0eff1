#include "src/platform/platform.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <sstream>

#include "libs/zel_common/src/logger.h"
#include "libs/zel_common/src/platform/user_db.h"

namespace libquorvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "libquorvane::platform";

// Reads to the end of the stream instead of asking for a size first, because /proc files report a
// size of 0. An empty file gives an empty string; nullopt means it could not be opened.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first non-digit, so the end check is what turns "1000x" into none
  // instead of 1000. A number too large for T is refused through ec.
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

class LinuxPlatform final : public Platform {
 public:
  LinuxPlatform(fs::path proc_root, fs::path seats_dir)
      : proc_root_(std::move(proc_root)), seats_dir_(std::move(seats_dir)) {}

  tl::expected<PeerCredentials, std::error_code> peer_credentials(int fd) const override {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return tl::unexpected(std::error_code(errno, std::system_category()));
    }
    // A shorter answer would leave zeroed fields in cred, and a uid of 0 would read as root.
    if (len != sizeof(cred)) return tl::unexpected(std::make_error_code(std::errc::protocol_error));
    return PeerCredentials{cred.uid, cred.gid, cred.pid};
  }

  std::optional<uint32_t> console_uid() const override {
    // systemd-logind keeps the active session's user of each seat here; seat0 is the one
    // with the physical console. No file (or no active user) means nobody is at it.
    auto text = read_small_file(seats_dir_ / "seat0");
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    constexpr std::string_view kKey = "ACTIVE_UID=";
    while (std::getline(lines, line)) {
      // The key counts only at the start of a line: "ACTIVE_UID=1000" gives 1000. The first match
      // decides, even when its value does not parse.
      if (line.rfind(kKey, 0) == 0) return parse_decimal<uint32_t>(line.substr(kKey.size()));
    }
    return std::nullopt;
  }

  std::optional<std::string> process_name(int64_t pid) const override {
    if (pid <= 0 || pid > INT_MAX) return std::nullopt;
    auto text = read_small_file(proc_root_ / std::to_string(pid) / "comm");
    if (!text) return std::nullopt;
    // The kernel ends comm with a newline that is not part of the name.
    if (!text->empty() && text->back() == '\n') text->pop_back();
    return text;
  }

  int64_t current_pid() const override { return getpid(); }

  uint32_t effective_uid() const override { return geteuid(); }

  std::optional<fs::path> executable_path() const override {
    std::error_code ec;
    fs::path p = fs::read_symlink(proc_root_ / "self" / "exe", ec);
    if (ec) return std::nullopt;
    return p;
  }

  std::optional<std::string> effective_user_name() const override {
    auto user = zel_common::platform::lookup_user(geteuid());
    if (!user) return std::nullopt;
    return std::move(user->name);
  }

  std::vector<std::string> process_arguments() const override {
    std::vector<std::string> args;
    auto text = read_small_file(proc_root_ / "self" / "cmdline");
    if (!text) return args;
    size_t start = 0;
    while (start < text->size()) {
      size_t end = text->find('\0', start);
      // Each argument ends in a NUL: "a\0b\0" is cut at 1 and 3, and start reaches 4, the size,
      // which ends the loop. Empty arguments are kept, and a last one without its NUL runs to the
      // end of the text.
      if (end == std::string::npos) end = text->size();
      args.emplace_back(text->substr(start, end - start));
      start = end + 1;
    }
    return args;
  }

  void terminate_app() const override {}

  // Never a program found by name: the service runs as root, and on Linux the name the
  // macOS launcher has ("open") leads to whatever PATH holds.
  void relaunch_app() const override { LOG_DEBUG(kTarget, "No application to relaunch"); }

 private:
  fs::path proc_root_;
  fs::path seats_dir_;
};

}  // namespace

std::unique_ptr<Platform> make_linux_platform(fs::path proc_root, fs::path seats_dir) {
  return std::make_unique<LinuxPlatform>(std::move(proc_root), std::move(seats_dir));
}

const Platform& default_platform() {
  // Built once on the first call, even when several threads arrive together.
  static const std::unique_ptr<Platform> platform = make_linux_platform();
  return *platform;
}

}  // namespace libquorvane::platform
