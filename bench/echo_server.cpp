// Minimal Unix-socket echo server, single-threaded on one epoll loop like the service's
// runtime: the floor that any request/reply server over this kind of socket can reach.
//
//   echo_server PATH     (runs until killed)

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

// Reads errno, so it must be called directly after the failing call, before anything else can
// overwrite it.
[[noreturn]] void fail_errno(const char* what) {
  std::fprintf(stderr, "echo_server: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: echo_server PATH\n");
    return 2;
  }
  // Without this, writing to a peer that has closed would kill the process. Ignored, the write
  // fails with EPIPE and only that connection is dropped.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string path = argv[1];
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Using >= keeps one byte for the terminating NUL, which the zero-initialized addr already
  // supplies after the copy.
  if (path.size() >= sizeof(addr.sun_path)) {
    std::fprintf(stderr, "echo_server: path too long\n");
    return 1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) fail_errno("socket");
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) fail_errno("bind");
  if (::listen(listener, 1024) != 0) fail_errno("listen");
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) fail_errno("epoll_create1");
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.fd = listener;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &lev) != 0) fail_errno("epoll_ctl");

  // Bytes a peer's socket would not take yet; while any are pending we wait for EPOLLOUT.
  std::unordered_map<int, std::string> pending;
  epoll_event events[256];
  char buf[65536];
  // The pending entry must go along with the descriptor: the kernel reuses descriptor numbers, and
  // leftover bytes would reach the next client given the same one.
  auto drop = [&](int fd) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    pending.erase(fd);
  };
  // Writes what it can; returns false when the peer is gone.
  auto send = [&](int fd, const char* data, std::size_t len) {
    while (len > 0) {
      const ssize_t n = ::write(fd, data, len);
      if (n > 0) {
        data += n;
        len -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pending[fd].append(data, len);
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
        return true;
      }
      return false;
    }
    return true;
  };
  for (;;) {
    const int n = ::epoll_wait(ep, events, 256, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("epoll_wait");
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        // Accepts until the non-blocking listener has no more to give, so one wakeup can take in a
        // burst of connections.
        for (;;) {
          const int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
        }
        continue;
      }
      if (events[i].events & EPOLLOUT) {
        std::string out;
        // Emptied before sending, because send may append a new remainder to the same entry while
        // reading from out.
        out.swap(pending[fd]);
        pending.erase(fd);
        // Reading is re-enabled before send runs, so that a send that blocks again can switch back
        // to EPOLLOUT and have the last word.
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
        if (!send(fd, out.data(), out.size())) drop(fd);
        continue;
      }
      const ssize_t r = ::read(fd, buf, sizeof(buf));
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // Zero means the peer closed. The test comes first, so the cast to size_t only sees positive
      // counts.
      if (r <= 0 || !send(fd, buf, static_cast<std::size_t>(r))) drop(fd);
    }
  }
}
