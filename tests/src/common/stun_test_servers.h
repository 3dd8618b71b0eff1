// STUN servers for the probe tests, all on ::1: coturn's turnserver as the real one
// (--stun-only, no configuration file), and a scripted fake for what no real server does
// on purpose (IPv4 answers, silence, late answers, foreign transactions, answers from a
// socket other than the one asked).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "src/common/stun_message.h"
#include "tests/test_support.h"

// Has to stay at global scope: declared inside the namespace it would name a different variable,
// which nothing defines.
extern char** environ;

namespace quorvane::testing {

// An absolute path, because posix_spawn does not search PATH.
inline constexpr const char* kTurnserverBinary = "/usr/bin/turnserver";

// Port 0 lets the kernel choose a free port. The caller owns the returned descriptor, and -1 means
// that the port could not be bound. SOCK_CLOEXEC keeps these sockets from being inherited by a
// spawned turnserver.
inline int udp6_socket_on_loopback(uint16_t port = 0) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives the port in host byte order, or 0 for a bad descriptor, since addr then stays zeroed.
inline uint16_t local_port(int fd) {
  sockaddr_in6 addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin6_port);
}

// A UDP port on ::1 that was free a moment ago.
inline uint16_t free_udp6_port() {
  const int fd = udp6_socket_on_loopback();
  const uint16_t port = local_port(fd);
  ::close(fd);
  return port;
}

// Sends one Binding request from a fresh socket and waits up to `wait` for any answer.
inline bool stun_answers(uint16_t port, std::chrono::milliseconds wait) {
  const int fd = udp6_socket_on_loopback();
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_addr = in6addr_loopback;
  to.sin6_port = htons(port);
  const auto req = libquorvane::common::encode_binding_request({1, 2, 3}, "probe-test");
  (void)::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  // A timeout gives 0 and a failed poll gives -1; both count as no answer. The datagram itself is
  // not decoded.
  const bool got = ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  ::close(fd);
  return got;
}

// coturn on [::1]:port as a plain STUN server, stopped on destruction.
class Turnserver {
 public:
  // Looks only at whether the binary may be executed; whether a server came up is told by ready().
  static bool available() { return ::access(kTurnserverBinary, X_OK) == 0; }

  Turnserver() {
    // Another process can take the port between free_udp6_port() and the server's own bind, so
    // each attempt picks a new one. After five failures ready_ stays false and the caller has to
    // check it.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) start();
  }
  ~Turnserver() { stop(); }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  std::string server() const { return "[::1]:" + std::to_string(port_); }

 private:
  void start() {
    // An attempt that ran out of time leaves its process running, and pid_ is about to be
    // overwritten, so that process is ended first.
    stop();
    port_ = free_udp6_port();
    const std::string port = std::to_string(port_);
    const std::string db = (dir_.path() / "turndb").native();
    const std::string pid = (dir_.path() / "turnserver.pid").native();
    std::vector<std::string> args = {kTurnserverBinary, "-n", "--stun-only", "-L", "::1",
                                     "-p", port, "--no-tcp", "--no-tls", "--no-dtls",
                                     "--no-cli", "--no-rfc5780", "-m", "1",
                                     "--userdb", db, "--pidfile", pid, "--log-file", "stdout"};
    // The pointers refer into the strings of args, which must therefore stay unchanged until the
    // spawn. The closing null pointer marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_.path() / "turnserver.log").native();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Comes after the open, because it copies whatever descriptor 1 is at that moment; this way
    // errors land in the same log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, kTurnserverBinary, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ < 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Needs no sleep of its own: an unanswered probe already waits up to 100 ms.
    while (std::chrono::steady_clock::now() < until) {
      // WNOHANG returns 0 while the process runs. Once it has ended, this call reaps it, and the
      // pid must be forgotten because the system may give it to another process.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;  // it ended: the port was taken after all
        return;
      }
      if (stun_answers(port_, std::chrono::milliseconds(100))) {
        ready_ = true;
        return;
      }
    }
  }
  void stop() {
    // The guard matters: kill with a pid of -1 would signal every process the user may signal. The
    // wait after the kill reaps the process, so the port is released before a new start.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    ready_ = false;
  }

  // The destructor body calls stop() before members are destroyed, so the server is gone before
  // the directory holding its log and database.
  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

// A scripted STUN peer on [::1]:port, on a thread of its own.
class FakeStunServer {
 public:
  enum class Mode {
    Silent,         // never answers
    AnswerV4,       // success, XOR-MAPPED-ADDRESS 192.0.2.9:5000
    AnswerV6,       // success, XOR-MAPPED-ADDRESS [2001:db8::9]:5000
    ForeignId,      // success for another transaction id
    OtherSocket,    // success, sent from another port
    ErrorResponse,  // 400 "Bad"
  };

  // Both sockets are bound before the thread starts, so a request sent right after construction
  // waits in the socket until serve() polls.
  explicit FakeStunServer(Mode mode, std::chrono::milliseconds delay = {})
      : mode_(mode), delay_(delay), fd_(udp6_socket_on_loopback()), other_fd_(udp6_socket_on_loopback()) {
    port_ = local_port(fd_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeStunServer() {
    stop_ = true;
    // The join comes before the closes, or serve() could poll a descriptor that is already closed.
    thread_.join();
    ::close(fd_);
    ::close(other_fd_);
  }
  uint16_t port() const { return port_; }
  std::string server() const { return "[::1]:" + std::to_string(port_); }
  int requests() const { return requests_; }
  // Whether every request carried the same transaction id.
  bool one_transaction() const { return !mixed_ids_; }

 private:
  void serve() {
    std::optional<libquorvane::common::StunTransactionId> first_id;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout is what lets the loop notice stop_ when no requests arrive.
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[1500];
      sockaddr_in6 from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto req = libquorvane::common::decode_stun_message(std::span<const uint8_t>(buf, n));
      // Datagrams that do not decode are neither counted nor answered.
      if (!req) continue;
      ++requests_;
      if (first_id && *first_id != req->transaction_id) mixed_ids_ = true;
      if (!first_id) first_id = req->transaction_id;
      // Checked after counting, so requests() also shows the retries sent to a silent server.
      if (mode_ == Mode::Silent) continue;
      // Sleeps on the only serving thread, so requests queue up: with a delay of 100 ms, the
      // second of two sent together is answered after about 200 ms.
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      const auto reply = answer(*req);
      const int out = mode_ == Mode::OtherSocket ? other_fd_ : fd_;
      (void)::sendto(out, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::vector<uint8_t> answer(const libquorvane::common::StunMessage& req) const {
    using namespace libquorvane::common;
    StunMessage m;
    m.type = kStunBindingSuccess;
    m.transaction_id = req.transaction_id;
    // Changes one byte, so the reply stays well formed and only the match with the request fails.
    if (mode_ == Mode::ForeignId) m.transaction_id[0] ^= 0xFF;
    StunAddress a;
    if (mode_ == Mode::AnswerV4) {
      a.ip = {192, 0, 2, 9};
    } else {
      a.family = StunAddress::Family::V6;
      a.ip = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    }
    a.port = 5000;
    m.xor_mapped_address = a;
    if (mode_ == Mode::ErrorResponse) {
      m.type = kStunBindingError;
      m.xor_mapped_address.reset();
      m.error_code = StunErrorCode{400, "Bad"};
    }
    return encode_stun_message(m);
  }

  Mode mode_;
  std::chrono::milliseconds delay_;
  int fd_;
  int other_fd_;
  uint16_t port_ = 0;
  // This flag and the two below are shared between the test's thread and serve(), hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<bool> mixed_ids_{false};
  std::thread thread_;
};

}  // namespace quorvane::testing
