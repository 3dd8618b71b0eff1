#include "tests/e2e/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace quorvane::testing {

namespace fs = std::filesystem;

namespace {
// How long start-up may take before a test gives up; a readiness bound, not a measurement.
constexpr auto kStartLimit = std::chrono::seconds(30);
// How long a process may take to end once a test waits for it.
constexpr auto kExitLimit = std::chrono::seconds(30);
constexpr auto kPollPause = std::chrono::milliseconds(20);
constexpr int kReceiveLimitSeconds = 10;

// The sockets the tests bind and remove: the service's and the main instance's.
constexpr const char* kProductSockets[] = {kSocketPath, "/tmp/Quorvane/ipc"};

bool answers(const char* path) {
  RawClient probe;
  return probe.connect(path);
}

// What the service's process does between fork and exec. Only system calls: the test's
// other threads may hold locks that the copy would wait on for good.
struct ChildSetup {
  const char* out;
  std::optional<unsigned> max_open_files;
  std::optional<uid_t> run_as;
  bool mount_proc;
  char** argv;
  char** envp;
};

[[noreturn]] void run_child(const ChildSetup& c) {
  // In a mount namespace of its own: private first, so that the new /proc stays in it.
  if (c.mount_proc && (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                       mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)) {
    _exit(125);
  }
  const int out = open(c.out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  if (c.max_open_files) {
    const rlimit limit{*c.max_open_files, *c.max_open_files};
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (c.run_as && (setgid(*c.run_as) != 0 || setuid(*c.run_as) != 0)) _exit(126);
  execve(c.argv[0], c.argv, c.envp);
  _exit(127);
}

int run_cloned_child(void* setup) {
  run_child(*static_cast<const ChildSetup*>(setup));
}
}  // namespace

E2eLock::E2eLock() {
  fd_ = open("/tmp/quorvane-e2e.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) throw std::runtime_error("cannot open /tmp/quorvane-e2e.lock");
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd_);
      throw std::runtime_error("cannot lock /tmp/quorvane-e2e.lock");
    }
  }
  // Every process a test starts ends before its lock is dropped, so whatever answers now was
  // started by someone else: most likely the service of this machine, whose socket and pid
  // file the tests would take away. (As root the tests run in a /tmp of their own.)
  for (const char* path : kProductSockets) {
    if (answers(path)) {
      close(fd_);
      throw std::runtime_error(std::string("a process the tests did not start answers at ") +
                               path +
                               "; the end-to-end tests would take its socket away. Stop it, "
                               "or run the tests as root, which gives them a /tmp of their own");
    }
  }
}

E2eLock::~E2eLock() {
  if (fd_ >= 0) close(fd_);  // closing drops the lock
}

ServiceProcess::ServiceProcess(const fs::path& home, std::vector<std::string> args,
                               std::optional<unsigned> max_open_files, std::optional<uid_t> run_as,
                               bool as_pid_one) {
  static int counter = 0;
  output_path_ =
      home / ("service-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".out");
  std::vector<std::string> argv_text{QUORVANE_SERVICE_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  const std::string out_text = output_path_.native();
  // The child gets everything made before the fork: with test peers running on other
  // threads, an allocation in the child can wait for good on a lock one of them held.
  std::vector<std::string> env_text;
  bool has_stun_servers = false;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("HOME=")) continue;
    if (entry.starts_with("QUORVANE_STUN_SERVERS=")) has_stun_servers = true;
    env_text.emplace_back(entry);
  }
  env_text.push_back("HOME=" + home.native());
  // Public IPv6 discovery must never leave the machine in a test: a test that wants a
  // STUN server of its own sets the list before it starts the service.
  if (!has_stun_servers) env_text.push_back("QUORVANE_STUN_SERVERS=[::1]:9");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  ChildSetup setup{out_text.c_str(), max_open_files, run_as, as_pid_one, argv.data(),
                         envp.data()};
  if (as_pid_one) {
    // A clone rather than a fork: the first process of the new namespace is the one the
    // test waits for and kills, and its end ends every other process in it.
    std::vector<char> stack(256 * 1024);
    pid_ = clone(run_cloned_child, stack.data() + stack.size(),
                 CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, &setup);
    if (pid_ < 0) throw std::runtime_error(std::string("clone failed: ") + std::strerror(errno));
    pid_file_text_ = "1";
    return;
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) run_child(setup);
  pid_file_text_ = std::to_string(pid_);
}

ServiceProcess::~ServiceProcess() {
  kill_and_reap();
}

// With WNOHANG, waitpid gives 0 while the child runs. After collection the pid may belong to
// another process, so reaped_ stops any further wait or kill. The status stays -1 for a signal or
// a failed wait.
bool ServiceProcess::reap(int options) {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid_, &status, options)) < 0 && errno == EINTR) {
  }
  if (r == 0) return false;
  exit_status_ = r == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  reaped_ = true;
  return true;
}

bool ServiceProcess::running() {
  return !reap(WNOHANG);
}

bool ServiceProcess::wait_until_serving() {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return false;
    if (read_file(kPidFilePath) == pid_file_text_) {
      RawClient probe;
      if (probe.connect()) return true;
    }
    std::this_thread::sleep_for(kPollPause);
  }
  return false;
}

int ServiceProcess::wait_exit() {
  const auto deadline = std::chrono::steady_clock::now() + kExitLimit;
  while (!reap(WNOHANG)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "process " << pid_ << " did not end within "
                    << std::chrono::duration_cast<std::chrono::seconds>(kExitLimit).count()
                    << " s; killed";
      kill_and_reap();
      break;
    }
    std::this_thread::sleep_for(kPollPause);
  }
  return exit_status_;
}

void ServiceProcess::kill_and_reap() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  reap(0);
}

std::string ServiceProcess::output() const {
  return read_file(output_path_);
}

FakeInstance::FakeInstance(Options options) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child never execs or returns to the test's code: from here it either loops or leaves
    // through _exit.
    close(report[0]);
    // The process table shows the first 15 bytes of the binary's name.
    const std::string name = fs::path(QUORVANE_SERVICE_BINARY).filename().string().substr(0, 15);
    prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
    if (options.uid && (setgid(*options.uid) != 0 || setuid(*options.uid) != 0)) _exit(2);
    int listener = -1;
    if (options.listen) {
      listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, kSocketPath, sizeof(addr.sun_path) - 1);
      if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
          listen(listener, 16) != 0) {
        _exit(3);
      }
    }
    if (options.write_pid_file) {
      const int fd = open(kPidFilePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      const std::string text = std::to_string(getpid());
      if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        _exit(4);
      }
      // The umask can strip bits from the mode given to open; this sets them regardless.
      fchmod(fd, 0666);
      close(fd);
    }
    // Sent only after the listener and the pid file are in place, so a ready instance has both.
    if (write(report[1], "R", 1) != 1) _exit(5);
    for (;;) {
      if (listener < 0) {
        pause();
        continue;
      }
      // Clients are served one at a time. A second one waits in the backlog, uncounted, until the
      // first closes.
      const int client = accept(listener, nullptr, nullptr);
      if (client < 0) continue;
      char buf[4096];
      ssize_t n;
      while ((n = read(client, buf, sizeof buf)) > 0) {
        if (write(report[1], buf, static_cast<size_t>(n)) != n) _exit(6);
      }
      close(client);
    }
  }
  // Without this the parent would hold a write end itself, and ready() would hang instead of
  // seeing end of file when the child dies during set-up.
  close(report[1]);
  report_fd_ = report[0];
}

FakeInstance::~FakeInstance() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (report_fd_ >= 0) close(report_fd_);
}

bool FakeInstance::ready() {
  // Another read here would swallow a byte that bytes_received() has to count.
  if (ready_) return true;
  char c = 0;
  ssize_t n;
  while ((n = read(report_fd_, &c, 1)) < 0 && errno == EINTR) {
  }
  ready_ = n == 1 && c == 'R';
  return ready_;
}

size_t FakeInstance::bytes_received() {
  if (!ready()) return 0;
  char buf[4096];
  for (;;) {
    pollfd p{report_fd_, POLLIN, 0};
    // The zero time-out means this never waits, so the count can lag behind what a client has just
    // sent.
    if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) break;
    const ssize_t n = read(report_fd_, buf, sizeof buf);
    if (n <= 0) break;
    received_ += static_cast<size_t>(n);
  }
  return received_;
}

// The low two bits hold the header length minus one and the rest the payload length, low byte
// first. For 300, (300 << 2) | 1 is 1201, or 0x04B1, sent as B1 04. Lengths must fit in 30 bits.
std::string frame_header(size_t n) {
  uint32_t value;
  size_t len;
  if (n <= 0x3F) {
    value = static_cast<uint32_t>(n << 2);
    len = 1;
  } else if (n <= 0x3FFF) {
    value = static_cast<uint32_t>((n << 2) | 1);
    len = 2;
  } else if (n <= 0x3FFFFF) {
    value = static_cast<uint32_t>((n << 2) | 2);
    len = 3;
  } else {
    value = static_cast<uint32_t>((n << 2) | 3);
    len = 4;
  }
  std::string out;
  for (size_t i = 0; i < len; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

RawClient::RawClient() = default;

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

RawClient::RawClient(RawClient&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

bool RawClient::connect(const std::string& path) {
  if (fd_ >= 0) close(fd_);
  timed_out_ = false;
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  timeval tv{kReceiveLimitSeconds, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

bool RawClient::send_bytes(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the whole
    // test program.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Bytes read before a failure are dropped, so the stream is no longer at a frame boundary
// afterwards. Zero bytes gives an empty string without touching the socket, as for an empty
// payload.
std::optional<std::string> RawClient::read_bytes(size_t n) {
  if (timed_out_) return std::nullopt;
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timed_out_ = true;
    if (r <= 0) return std::nullopt;
    got += static_cast<size_t>(r);
  }
  return out;
}

std::optional<std::string> RawClient::read_frame() {
  auto first = read_bytes(1);
  if (!first) return std::nullopt;
  const auto b0 = static_cast<uint8_t>((*first)[0]);
  // Reverses frame_header: B1 has low bits 1, so one more byte follows; B1 04 gives 1201, and 1201
  // >> 2 is 300.
  const size_t header_len = (b0 & 3) + 1;
  uint32_t value = b0;
  if (header_len > 1) {
    auto rest = read_bytes(header_len - 1);
    if (!rest) return std::nullopt;
    for (size_t i = 0; i < rest->size(); ++i) {
      value |= static_cast<uint32_t>(static_cast<uint8_t>((*rest)[i])) << (8 * (i + 1));
    }
  }
  return read_bytes(value >> 2);
}

// A receive time-out counts as false, and so does a byte that arrives, which is consumed.
bool RawClient::closed_without_data() {
  char c;
  for (;;) {
    const ssize_t r = ::recv(fd_, &c, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    // 0: orderly end of stream; ECONNRESET also means the service dropped us unread.
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }
}

std::optional<std::string> request(RawClient& client, std::string_view payload) {
  if (!client.send_frame(payload)) return std::nullopt;
  // Takes whatever frame comes next as the reply, so earlier replies must have been read already.
  return client.read_frame();
}

fs::path config_dir(const fs::path& home) {
  return home / "Library/Preferences/io.quorvane.Quorvane";
}

std::string read_service_logs(const fs::path& home) {
  std::string all;
  const fs::path dir = home / "Library/Logs/Quorvane/service";
  std::error_code ec;
  // With the error code, a log directory that does not exist yet gives an empty result instead of
  // an exception. Files come in no fixed order.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) all += read_file(entry.path());
  }
  return all;
}

// Matches text logged before the call too, since each round reads the files from the start.
bool wait_for_log(const fs::path& home, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_service_logs(home).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(kPollPause);
  }
  return false;
}

}  // namespace quorvane::testing
