// A stand-in for the product's main application on a Unix socket: accepts connections one
// after another, records the first frame of each and answers with scripted frames, then
// keeps the connection open until the client closes it. Runs on a thread of its own.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/zel_common/src/net/bytes_codec.h"

namespace quorvane::testing {

// The payload framed as the wire codec frames it.
inline std::string framed(std::string_view payload) {
  zel_common::bytes_codec::BytesCodec codec;
  zel_common::bytes_codec::ByteBuffer out;
  (void)zel_common::bytes_codec::bytes_codec_encode(codec, payload, out);
  return std::string(out.view());
}

// A listening Unix stream socket at path; -1 on failure.
inline int listen_unix(const std::string& path) {
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 8) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

class FakeMainApp {
 public:
  // `replies` go out, as raw bytes, after the first bytes of a request have arrived; then the
  // connection is held open, or closed when hold_open is false.
  FakeMainApp(std::string path, std::vector<std::string> replies, bool hold_open = true)
      : path_(std::move(path)),
        replies_(std::move(replies)),
        hold_open_(hold_open),
        listener_(listen_unix(path_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeMainApp() {
    stop_ = true;
    thread_.join();
    if (listener_ >= 0) ::close(listener_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return listener_ >= 0; }
  int connections() const { return connections_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (listener_ >= 0 && wait_readable(listener_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::string request;
      char buf[4096];
      if (wait_readable(fd)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) request.assign(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      for (const auto& r : replies_) (void)!::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
      // Hold the connection until the client has gone.
      while (hold_open_ && wait_readable(fd) && ::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    }
  }

  std::string path_;
  std::vector<std::string> replies_;
  bool hold_open_;
  int listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace quorvane::testing
