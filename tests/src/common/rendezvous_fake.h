// A stand-in rendezvous server for the NAT-test tests: framed TCP on 127.0.0.1 ports P and
// P - 1, answering each NatProbeRequest with a NatProbeResponse that reports the port the
// connection came from (plus a per-port offset), optionally after field-25 messages and
// with a server list. No Debian package speaks these messages, so the test carries its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/src/ipc/fake_main_app.h"  // framed()

namespace quorvane::testing {

inline void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
inline void put_field(std::string& out, uint32_t field, std::string_view bytes) {
  put_varint(out, field * 8 + 2);
  put_varint(out, bytes.size());
  out.append(bytes);
}

// The envelope of a NatProbeResponse (field 21): port, and a ServerListUpdate when given.
inline std::string nat_probe_response(int32_t port,
                                      std::optional<std::pair<int32_t, std::vector<std::string>>> update) {
  std::string member;
  if (port != 0) {
    member.push_back(0x08);
    put_varint(member, static_cast<uint64_t>(static_cast<int64_t>(port)));
  }
  if (update) {
    std::string list;
    if (update->first != 0) {
      list.push_back(0x08);
      put_varint(list, static_cast<uint64_t>(static_cast<int64_t>(update->first)));
    }
    for (const auto& s : update->second) put_field(list, 2, s);
    put_field(member, 2, list);
  }
  std::string envelope;
  put_field(envelope, 21, member);
  return envelope;
}

// A field-25 envelope, which the test skips.
inline std::string field25_envelope() {
  std::string member;
  put_field(member, 1, "skip me");
  std::string envelope;
  put_field(envelope, 25, member);
  return envelope;
}

// The envelope grown to exactly `size` bytes by an unknown field 1 of the envelope, which
// the reader keeps and the NAT test ignores. REQUIRES: size leaves room for the field.
inline std::string padded_to(std::string envelope, size_t size) {
  for (size_t len = size - envelope.size() - 2;; --len) {
    std::string field;
    put_field(field, 1, std::string(len, 'p'));
    if (envelope.size() + field.size() == size) return envelope + field;
  }
}

inline int tcp4_listener(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t tcp_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

class FakeRendezvous {
 public:
  struct Behaviour {
    bool answer = true;      // false: read the request and close without an answer
    int field25_first = 0;   // field-25 envelopes sent before the answer
    int32_t port_offset = 0;  // added to the port reported
    std::optional<std::pair<int32_t, std::vector<std::string>>> update;
    std::string sent_first;  // bytes sent as they are before any envelope
    size_t answer_size = 0;  // above 0: the answer's envelope padded to this many bytes
  };
  struct Seen {
    uint16_t peer_port;
    std::string request;  // the first frame's bytes, header included
  };

  // Listens on P (main) and P - 1 (second).
  FakeRendezvous(Behaviour main, Behaviour second) : behaviour_{main, second} {
    for (int attempt = 0; attempt < 50 && fds_[1] < 0; ++attempt) {
      if (fds_[0] >= 0) ::close(fds_[0]);
      fds_[0] = tcp4_listener(0);
      const uint16_t p = tcp_port(fds_[0]);
      if (p > 1024) fds_[1] = tcp4_listener(static_cast<uint16_t>(p - 1));
    }
    port_ = tcp_port(fds_[0]);
    for (int i = 0; i < 2; ++i) threads_[i] = std::thread([this, i] { serve(i); });
  }
  ~FakeRendezvous() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  bool ok() const { return fds_[0] >= 0 && fds_[1] >= 0; }
  uint16_t port() const { return port_; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen(int listener) {
    std::lock_guard lock(mutex_);
    return seen_[listener];
  }

 private:
  bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  void serve(int i) {
    while (!stop_) {
      if (!readable(fds_[i], 20)) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(fds_[i], reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buf[512];
      for (int w = 0; w < 250 && !stop_ && !readable(fd, 20); ++w) {
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) request.assign(buf, static_cast<size_t>(n));
      {
        std::lock_guard lock(mutex_);
        seen_[i].push_back({ntohs(peer.sin_port), request});
      }
      const Behaviour& b = behaviour_[i];
      std::string out = b.sent_first;
      for (int k = 0; k < b.field25_first; ++k) out += framed(field25_envelope());
      if (b.answer) {
        std::string answer = nat_probe_response(ntohs(peer.sin_port) + b.port_offset, b.update);
        if (b.answer_size > 0) answer = padded_to(std::move(answer), b.answer_size);
        out += framed(answer);
      }
      for (size_t sent = 0; sent < out.size() && !stop_;) {
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the client has gone, say after refusing the frame
        sent += static_cast<size_t>(n);
      }
      // Keep the connection until the client closes it.
      while (b.answer && !stop_) {
        if (readable(fd, 20) && ::recv(fd, buf, sizeof buf, 0) <= 0) break;
      }
      ::close(fd);
    }
  }

  Behaviour behaviour_[2];
  int fds_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Seen> seen_[2];
  std::thread threads_[2];
};

}  // namespace quorvane::testing
