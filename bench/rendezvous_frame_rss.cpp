// Peak memory of one rendezvous answer read by the NAT test: a peer process on loopback sends
// one frame of each kind below, and the NAT test's own connection reads and decodes it. Each
// kind runs in a process of its own so that every figure starts from the same peak. Prints
// the frame size and the growth of the peak resident set while the answer is read; fails
// when a frame the connection takes grows it by more than 32 MiB, or a refused one by more
// than 1 MiB.
//
//   build/bin/rendezvous_frame_rss

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "src/common/nat_test.h"

namespace {

namespace asio = boost::asio;
using libquorvane::common::kMaxNatFrame;

constexpr long kTakenBoundKiB = 32 * 1024;
constexpr long kRefusedBoundKiB = 1024;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void put_varint(std::string& out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(v | 0x80));
  out.push_back(static_cast<char>(v));
}

std::string field(std::string_view tag, const std::string& content) {
  std::string out(tag);
  put_varint(out, content.size());
  return out + content;
}

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// An envelope holding a NatProbeResponse with port 1 and an update of the given content.
std::string answer_with_update(const std::string& update) {
  return field("\xAA\x01", "\x08\x01" + field("\x12", update));
}

// The largest payload of make(n) that still fits in `size` bytes.
std::string largest_within(size_t size, size_t unit,
                           const std::function<std::string(size_t)>& make) {
  for (size_t n = size / unit;; --n) {
    std::string payload = make(n);
    if (payload.size() <= size) return payload;
  }
}

struct Kind {
  const char* name;
  std::function<std::string(size_t size)> payload;  // of at most `size` bytes
  size_t size;
  bool answered;  // false: refused, or a frame that does not decode
};

std::string empty_servers(size_t size) {
  return largest_within(
      size, 2, [](size_t n) { return answer_with_update(repeat(std::string("\x12\x00", 2), n)); });
}
std::string unknown_varints(size_t size) {
  return largest_within(size, 2, [](size_t n) {
    return answer_with_update("\x08\x05") + repeat(std::string("\x08\x00", 2), n);
  });
}
std::string unknown_in_update(size_t size) {
  return largest_within(
      size, 2, [](size_t n) { return answer_with_update(repeat(std::string("\x18\x00", 2), n)); });
}
std::string one_byte_bytes(size_t size) {  // repeated bytes of a field-25 message, then an answer
  return largest_within(size, 3, [](size_t n) {
    return field("\xCA\x01", repeat("\x0A\x01\x61", n)) + answer_with_update("");
  });
}
std::string sixteen_byte_servers(size_t size) {  // past the short-string buffer: one block each
  return largest_within(size, 18, [](size_t n) {
    return answer_with_update(
        repeat("\x12\x10"
               "abcdefghijklmn.x",
               n));
  });
}
std::string longest_servers(size_t size) {
  const std::string server = field("\x12", std::string(258, 'a') + ".x:1");
  return largest_within(size, server.size(),
                        [&](size_t n) { return answer_with_update(repeat(server, n)); });
}
std::string nested_groups(size_t size) {
  const std::string groups = std::string(100, '\x0B') + std::string(100, '\x0C');
  return largest_within(size, groups.size(),
                        [&](size_t n) { return repeat(groups, n) + answer_with_update(""); });
}
std::string start_groups(size_t size) {
  return std::string(size, '\x0B');
}

const Kind kKinds[] = {
    {"empty servers in the update", empty_servers, kMaxNatFrame, true},
    {"unknown varints in the envelope", unknown_varints, kMaxNatFrame, true},
    {"unknown varints in the update", unknown_in_update, kMaxNatFrame, true},
    {"one-byte bytes in a field-25 message", one_byte_bytes, kMaxNatFrame, true},
    {"16-byte servers", sixteen_byte_servers, kMaxNatFrame, true},
    {"262-byte servers", longest_servers, kMaxNatFrame, true},
    {"groups nested 100 deep, one after another", nested_groups, kMaxNatFrame, true},
    {"start-group markers", start_groups, kMaxNatFrame, false},
    {"60 MiB answer of empty servers", empty_servers, 60u << 20, false},
    {"60 MiB of unknown fields", unknown_varints, 60u << 20, false},
    {"60 MiB of start-group markers", start_groups, 60u << 20, false},
};

std::string frame_header(size_t n) {
  std::string out;
  const size_t len = n <= 0x3F ? 1 : n <= 0x3FFF ? 2 : n <= 0x3FFFFF ? 3 : 4;
  uint64_t v = (uint64_t{n} << 2) | (len - 1);
  for (size_t i = 0; i < len; ++i, v >>= 8) out.push_back(static_cast<char>(v & 0xFF));
  return out;
}

// The peer: one connection, the request read, the frame sent, then until the client closes.
[[noreturn]] void serve(int listener, const Kind& kind) {
  const std::string payload = kind.payload(kind.size);
  const std::string frame = frame_header(payload.size()) + payload;
  const int fd = ::accept(listener, nullptr, nullptr);
  char buf[256];
  if (fd < 0 || ::recv(fd, buf, sizeof buf, 0) <= 0) _exit(1);
  for (size_t sent = 0; sent < frame.size();) {
    const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // refused and closed
    sent += static_cast<size_t>(n);
  }
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  _exit(0);
}

struct Figure {
  long growth_kib = -1;
  bool answered = false;
  size_t servers = 0;
};

asio::awaitable<Figure> read_answer(std::string server) {
  zel_common::ConnectSettings settings;
  settings.get_socks = [] { return std::optional<zel_common::config::Socks5Server>(); };
  settings.get_option = [](std::string_view) { return std::string(); };
  settings.get_rendezvous_server = [] { return std::string(); };
  auto connect = libquorvane::common::default_nat_connector(std::move(settings));
  Figure figure;
  auto conn = co_await connect(std::move(server), std::nullopt, 18000);
  if (!conn || !co_await (*conn)->send_nat_probe(3)) co_return figure;
  const long before = peak_rss_kib();
  {
    auto answer = co_await (*conn)->next_reply(18000);
    figure.growth_kib = peak_rss_kib() - before;
    if (answer) {
      figure.answered = true;
      if (auto* nat = std::get_if<libquorvane::common::NatProbeAnswer>(&*answer)) {
        if (nat->update) figure.servers = nat->update->second.size();
      }
    }
  }
  co_return figure;
}

// In a process of its own: the peer forked off, the answer read. Exit status 0 within the bound.
[[noreturn]] void measure(const Kind& kind) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    _exit(2);
  }
  const pid_t peer = ::fork();
  if (peer == 0) serve(listener, kind);
  ::close(listener);

  asio::io_context io(1);
  Figure figure;
  asio::co_spawn(io, read_answer("127.0.0.1:" + std::to_string(ntohs(a.sin_port))),
                 [&](std::exception_ptr e, Figure f) {
                   if (!e) figure = f;
                 });
  io.run();
  int status = 0;
  ::waitpid(peer, &status, 0);

  const bool taken = kind.size <= kMaxNatFrame;
  const long bound = taken ? kTakenBoundKiB : kRefusedBoundKiB;
  std::printf("%-44s %9zu bytes  %-9s %2zu servers  peak RSS +%6ld KiB (bound %ld KiB)\n",
              kind.name, kind.payload(kind.size).size(), figure.answered ? "answer" : "no answer",
              figure.servers, figure.growth_kib, bound);
  std::fflush(stdout);
  const bool ok =
      figure.growth_kib >= 0 && figure.growth_kib <= bound && figure.answered == kind.answered;
  _exit(ok ? 0 : 1);
}

}  // namespace

int main() {
  int failures = 0;
  for (const auto& kind : kKinds) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) measure(kind);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
