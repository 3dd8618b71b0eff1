#include "libs/zel_common/src/platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

extern char** environ;

namespace zel_common::platform {

// WEXITSTATUS has a meaning only after a normal exit, so the signal test comes first. On Linux a
// raw status of 9 becomes signaled(9), and 256 becomes exited(1).
ExitStatus ExitStatus::from_wait_status(int status) {
  if (WIFSIGNALED(status)) return signaled(WTERMSIG(status));
  return exited(WEXITSTATUS(status));
}

std::string ExitStatus::display() const {
  return kind == Kind::Exited ? fmt::format("exit status: {}", value)
                              : fmt::format("signal: {}", value);
}

std::string ExitStatus::debug() const {
  return "ExitStatus(" + display() + ")";
}

namespace {

// waitpid and kill read 0 and negative numbers as process groups, or every process.
bool is_single_pid(pid_t pid) {
  return pid > 0;
}

class LinuxProcessControl final : public ProcessControl {
 public:
  tl::expected<pid_t, IoError> spawn(const std::filesystem::path& program,
                                     const std::vector<std::string>& args) override {
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program.native());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int err = posix_spawn_file_actions_init(&actions); err != 0) {
      return tl::unexpected(IoError::from_errno(err));
    }
    posix_spawnattr_t attr;
    if (int err = posix_spawnattr_init(&attr); err != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return tl::unexpected(IoError::from_errno(err));
    }
    // Sockets, the log file and the pid file of the service must not live on in a child,
    // whether or not each was opened close-on-exec.
    int err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Ignored dispositions and the signal mask survive exec: the service ignores SIGPIPE,
    // and a child must not start with that, nor with the spawning thread's blocked signals.
    // Every signal goes back to its default, the C library's two internal ones too:
    // sigfillset leaves them out, and the spawn would then leave them ignored in the child.
    sigset_t all;
    sigset_t none;
    std::memset(&all, 0xff, sizeof all);
    sigemptyset(&none);
    if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &all);
    if (err == 0) err = posix_spawnattr_setsigmask(&attr, &none);
    if (err == 0) {
      err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    pid_t pid = -1;
    if (err == 0) {
      err = posix_spawnp(&pid, owned.front().c_str(), &actions, &attr, argv.data(), environ);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return tl::unexpected(IoError::from_errno(err));
    return pid;
  }

  tl::expected<std::optional<ExitStatus>, IoError> try_wait(pid_t pid) override {
    if (!is_single_pid(pid)) return tl::unexpected(IoError::from_errno(EINVAL));
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return tl::unexpected(IoError::from_errno(errno));
    // With WNOHANG a result of 0 means the child exists but has not ended; status holds nothing to
    // decode then.
    if (r == 0) return std::optional<ExitStatus>();
    return std::optional<ExitStatus>(ExitStatus::from_wait_status(status));
  }

  tl::expected<ExitStatus, IoError> wait(pid_t pid) override {
    if (!is_single_pid(pid)) return tl::unexpected(IoError::from_errno(EINVAL));
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return tl::unexpected(IoError::from_errno(errno));
    return ExitStatus::from_wait_status(status);
  }

  tl::expected<void, IoError> signal(pid_t pid, int sig) override {
    if (!is_single_pid(pid)) return tl::unexpected(IoError::from_errno(EINVAL));
    if (::kill(pid, sig) != 0) return tl::unexpected(IoError::from_errno(errno));
    return {};
  }

  std::optional<std::filesystem::path> executable_path() const override {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
  }
};

}  // namespace

std::unique_ptr<ProcessControl> make_linux_process_control() {
  return std::make_unique<LinuxProcessControl>();
}

ProcessControl& default_process_control() {
  // Initialisation of a local static runs once even when threads race to it; release() drops the
  // owner, so no destructor runs at exit.
  static ProcessControl* const instance = make_linux_process_control().release();
  return *instance;
}

}  // namespace zel_common::platform
