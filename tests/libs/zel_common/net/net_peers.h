// Loopback peers for the connect tests: free ports, child processes of the Debian proxies
// (started and ended by pid), an echo server, scripted one-connection fakes, a test CA made
// with the openssl command, a runner for one coroutine on a fresh io_context, and a name
// lookup and lookup pool jobs that hold until released.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/zel_common/src/net/lookup_pool.h"
#include "libs/zel_common/src/platform/resolver.h"
#include "tests/test_support.h"

namespace zel_common::testing {

extern "C" char** environ;

// Runs one coroutine to its end on a fresh runtime and returns its result.
template <typename T>
T run_co(boost::asio::awaitable<T> op) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, std::move(op), boost::asio::use_future);
  ctx.run();
  return fut.get();
}

// Answers from a table, with the asked port; any other name fails. Records every question.
class FakeResolver : public platform::Resolver {
 public:
  std::map<std::string, std::vector<SocketAddr>> answers;
  std::vector<std::pair<std::string, uint16_t>> asked;
  tl::expected<std::vector<SocketAddr>, IoError> resolve(const std::string& host,
                                                         uint16_t port) override {
    std::lock_guard lock(mutex_);
    asked.emplace_back(host, port);
    const auto it = answers.find(host);
    if (it == answers.end()) {
      return tl::unexpected(IoError::make(IoErrorKind::Other, "no such host: " + host));
    }
    std::vector<SocketAddr> out = it->second;
    for (auto& a : out) a.set_port(port);
    return out;
  }

 private:
  std::mutex mutex_;
};

// Answers every name with one address (the asked port set), but each lookup first waits
// until release() or until its hold has passed, as a silent name server makes getaddrinfo
// wait. Counts the lookups begun and answered. A pool thread that found its caller waiting
// may call the resolver after the caller, and the test, have gone: so what get() hands out is
// never destroyed, and the owner's end only releases every lookup, begun or still to come.
class GatedResolver {
 public:
  explicit GatedResolver(std::chrono::milliseconds hold = std::chrono::seconds(5))
      : gate_(new_gate(hold)) {}
  ~GatedResolver() { release(); }
  GatedResolver(const GatedResolver&) = delete;
  GatedResolver& operator=(const GatedResolver&) = delete;

  platform::Resolver& get() { return gate_; }
  void release() { gate_.release(); }
  size_t started() { return gate_.started(); }
  size_t answered() { return gate_.answered(); }
  // Waits (at most `limit`) until n lookups have begun; false when fewer did.
  bool wait_started(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return gate_.wait_started(n, limit);
  }
  // Waits (at most `limit`) until every lookup begun has answered; false when one has not.
  bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return gate_.wait_idle(limit);
  }

 private:
  class Gate : public platform::Resolver {
   public:
    explicit Gate(std::chrono::milliseconds hold) : hold_(hold) {}
    tl::expected<std::vector<SocketAddr>, IoError> resolve(const std::string&,
                                                           uint16_t port) override {
      std::unique_lock lock(mutex_);
      ++started_;
      changed_.notify_all();
      changed_.wait_for(lock, hold_, [&] { return released_; });
      SocketAddr addr = *SocketAddr::parse("127.0.0.1:0");
      addr.set_port(port);
      ++answered_;
      changed_.notify_all();
      return std::vector<SocketAddr>{addr};
    }
    void release() {
      std::lock_guard lock(mutex_);
      released_ = true;
      changed_.notify_all();
    }
    size_t started() {
      std::lock_guard lock(mutex_);
      return started_;
    }
    size_t answered() {
      std::lock_guard lock(mutex_);
      return answered_;
    }
    bool wait_started(size_t n, std::chrono::milliseconds limit) {
      std::unique_lock lock(mutex_);
      return changed_.wait_for(lock, limit, [&] { return started_ >= n; });
    }
    bool wait_idle(std::chrono::milliseconds limit) {
      std::unique_lock lock(mutex_);
      return changed_.wait_for(lock, limit, [&] { return answered_ == started_; });
    }

   private:
    const std::chrono::milliseconds hold_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t started_ = 0;     // guarded by mutex_
    size_t answered_ = 0;    // guarded by mutex_
    bool released_ = false;  // guarded by mutex_
  };

  // Kept to the process's end, as the process's lookup pool is.
  static Gate& new_gate(std::chrono::milliseconds hold) {
    static std::mutex mutex;
    static auto* gates = new std::deque<Gate>;
    std::lock_guard lock(mutex);
    return gates->emplace_back(hold);
  }

  Gate& gate_;
};

// Gives `threads` threads of the pool a job each and waits (at most 10 s) until all of them
// run at once; false when they did not, and the jobs that came then leave. With `threads`
// the most the pool can run, every job posted earlier has then ended.
inline bool drain(tunnel::LookupPool& pool, size_t threads = 1) {
  struct Meeting {
    std::mutex mutex;
    std::condition_variable changed;
    size_t arrived = 0;
    bool over = false;
  };
  auto meeting = std::make_shared<Meeting>();  // the last job may leave after this returns
  for (size_t i = 0; i < threads; ++i) {
    pool.post([meeting, threads] {
      std::unique_lock lock(meeting->mutex);
      ++meeting->arrived;
      meeting->changed.notify_all();
      meeting->changed.wait(lock, [&] { return meeting->arrived >= threads || meeting->over; });
    });
  }
  std::unique_lock lock(meeting->mutex);
  const bool met = meeting->changed.wait_for(lock, std::chrono::seconds(10),
                                             [&] { return meeting->arrived >= threads; });
  meeting->over = true;
  meeting->changed.notify_all();
  return met;
}

// Jobs for a lookup pool that hold their thread until released, counting how many have begun
// and ended. The jobs share its state and its end releases them: declared after the pool, it
// lets the pool's end find them returning when a test ends early.
class HeldJobs {
 public:
  HeldJobs() = default;
  ~HeldJobs() { release(); }
  HeldJobs(const HeldJobs&) = delete;
  HeldJobs& operator=(const HeldJobs&) = delete;

  std::function<void()> job() {
    return [state = state_] {
      std::unique_lock lock(state->mutex);
      ++state->started;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
      ++state->finished;
      state->changed.notify_all();
    };
  }
  bool wait_started(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->started >= n; });
  }
  bool wait_finished(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->finished >= n; });
  }
  size_t started() {
    std::lock_guard lock(state_->mutex);
    return state_->started;
  }
  size_t finished() {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    size_t started = 0;     // guarded by mutex
    size_t finished = 0;    // guarded by mutex
    bool released = false;  // guarded by mutex
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline std::optional<std::string> find_binary(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
    const std::string path = dir + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// A listening TCP socket on the loopback address of the family, port chosen by the system.
inline int listen_loopback(bool v6, int backlog = 16, uint16_t port = 0) {
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A port free on 127.0.0.1 at the moment of the call.
inline uint16_t free_port() {
  const int fd = listen_loopback(false);
  const uint16_t port = local_port(fd);
  close(fd);
  return port;
}

inline bool port_open(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A child process with its output in a log file; ended with SIGTERM by its pid.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Waits up to five seconds for a port to accept connections.
// A loopback listener whose accept queue is full: it drops further connection requests, so
// a connect to it hangs as to an unreachable host.
class UnacceptingListener {
 public:
  UnacceptingListener() : fd_(listen_loopback(false, 0)), port_(local_port(fd_)) {
    for (int i = 0; i < 4; ++i) {
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port_);
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~UnacceptingListener() {
    for (int s : fillers_) close(s);
    close(fd_);
  }
  UnacceptingListener(const UnacceptingListener&) = delete;
  UnacceptingListener& operator=(const UnacceptingListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::vector<int> fillers_;
};

inline bool wait_for_port(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (port_open(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Accepts connections on 127.0.0.1 (and ::1 on the same port when it can) and echoes every
// byte back, each connection on its own thread. Keeps the peer address of each connection.
class EchoServer {
 public:
  EchoServer() {
    fds_.push_back(listen_loopback(false));
    port_ = local_port(fds_[0]);
    if (const int v6 = listen_loopback(true, 16, port_); v6 >= 0) fds_.push_back(v6);
    for (int fd : fds_) threads_.emplace_back([this, fd] { accept_loop(fd); });
  }
  ~EchoServer() {
    stop_ = true;
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : fds_) close(fd);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  // In the order accepted; holds at least accepted() entries.
  std::vector<SocketAddr> peers() {
    std::lock_guard lock(peers_mutex_);
    return peers_;
  }

 private:
  void accept_loop(int fd) {
    std::vector<std::thread> conns;
    while (!stop_) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      const int c = accept4(fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (c < 0) break;
      {
        std::lock_guard lock(peers_mutex_);
        peers_.push_back(SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len)
                             .value_or(SocketAddr()));
      }
      ++accepted_;
      conns.emplace_back([c] {
        char buf[4096];
        ssize_t n;
        while ((n = read(c, buf, sizeof buf)) > 0) {
          if (send(c, buf, n, MSG_NOSIGNAL) != n) break;
        }
        close(c);
      });
    }
    for (auto& t : conns) t.detach();
  }

  std::vector<int> fds_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex peers_mutex_;
  std::vector<SocketAddr> peers_;
  std::vector<std::thread> threads_;
};

// One connection at a time on 127.0.0.1, handed to a script that reads and writes the raw
// descriptor: for what no real peer does on purpose.
class ScriptedPeer {
 public:
  using Script = std::function<void(int fd)>;
  explicit ScriptedPeer(Script script, bool v6 = false) : script_(std::move(script)) {
    fd_ = listen_loopback(v6);
    port_ = local_port(fd_);
    thread_ = std::thread([this] {
      while (true) {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        script_(c);
        close(c);
      }
    });
  }
  ~ScriptedPeer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  Script script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Reads until the bytes end with "\r\n\r\n" or the peer stops; returns what was read.
inline std::string read_request(int fd) {
  std::string got;
  char c;
  while (!got.ends_with("\r\n\r\n") && read(fd, &c, 1) == 1) got.push_back(c);
  return got;
}

inline std::string read_n(int fd, size_t n) {
  std::string got(n, '\0');
  size_t have = 0;
  while (have < n) {
    const ssize_t r = read(fd, got.data() + have, n - have);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  got.resize(have);
  return got;
}

inline void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Waits until the peer closes (at most 20 seconds).
inline void wait_close(int fd) {
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

// A certificate authority made at run time, and server certificates signed by it.
class TestCa {
 public:
  TestCa() {
    ok_ = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
              "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Quorvane Test CA'");
  }
  bool ok() const { return ok_; }
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  // Writes <name>.pem (certificate) and <name>.key with the given subjectAltName.
  bool issue(const std::string& name, const std::string& san) {
    return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
               name + ".key -out " + name + ".csr -subj '/CN=" + name + "'") &&
           (quorvane::testing::write_file(dir_.path() / (name + ".ext"), "subjectAltName=" + san + "\n"),
            true) &&
           run("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " +
               name + ".pem -days 2 -extfile " + name + ".ext");
  }
  std::filesystem::path cert(const std::string& name) const { return dir_.path() / (name + ".pem"); }
  std::filesystem::path key(const std::string& name) const { return dir_.path() / (name + ".key"); }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  bool run(const std::string& cmd) {
    const std::string full = "cd '" + dir_.path().string() + "' && " + cmd + " >>openssl.log 2>&1";
    return std::system(full.c_str()) == 0;
  }
  quorvane::testing::TempDir dir_;
  bool ok_ = false;
};

// A TLS peer's certificate and how it is reached, for the checks of the peer's name: a name
// is verified against the certificate's names and sent as SNI, an address against its
// addresses and sent as no SNI. "loopback" names localhost and both loopback addresses,
// "hostonly" localhost alone (issue both with issue_tls_name_certs).
struct TlsNameCase {
  const char* name;
  std::string cert;
  bool v6;
  std::string host;  // of the URL
  bool ok;
  std::optional<std::string> sni;
};

inline bool issue_tls_name_certs(TestCa& ca) {
  return ca.issue("loopback", "DNS:localhost,IP:127.0.0.1,IP:::1") &&
         ca.issue("hostonly", "DNS:localhost");
}

inline std::vector<TlsNameCase> tls_name_cases() {
  return {
      {"name", "loopback", false, "localhost", true, "localhost"},
      {"IPv4 address", "loopback", false, "127.0.0.1", true, std::nullopt},
      {"IPv6 address", "loopback", true, "[::1]", true, std::nullopt},
      {"name, certificate of the name only", "hostonly", false, "localhost", true, "localhost"},
      {"IPv4 address, certificate of the name only", "hostonly", false, "127.0.0.1", false,
       std::nullopt},
      {"IPv6 address, certificate of the name only", "hostonly", true, "[::1]", false,
       std::nullopt},
  };
}

}  // namespace zel_common::testing
