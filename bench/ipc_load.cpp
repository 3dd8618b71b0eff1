// Closed-loop load client for request/reply servers on a Unix socket: N connections, one
// request outstanding on each, the next request sent as soon as its reply is complete.
// The same loop speaks the service's framed JSON, a plain echo and Redis, so that the
// service and its reference points are measured by the same code in the same run.
//
//   ipc_load --socket PATH --proto quorvane|echo|redis|options [-c N] [--seconds S]
//            [--warmup S] [--threads T]
//   ipc_load --socket PATH --idle -c N [--seconds S]   hold N connected, queried clients
//   ipc_load --proto file --bytes FILE --dir DIR [--no-fsync|--dir-fsync]
//            write + fsync + rename (+ fsync of the directory)
//   ipc_load --socket PATH --probe [--seconds S]        wait until the socket answers
//   ipc_load --socket PATH --proto P -c N --count R     exactly R requests, no timing: for
//            counters read around the run (instructions, system calls, allocations)
//
// Prints one line of key=value pairs; exits 1 on any wrong or missing reply.

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ipc_load: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void fail_errno(const std::string& what) {
  fail(what + ": " + std::strerror(errno));
}

// The length-prefixed frame: a 1-4 byte little-endian header whose two low bits give the
// header length minus one and whose value >> 2 is the payload length.
std::string frame(std::string_view payload) {
  const std::uint64_t len = payload.size();
  std::uint64_t value;
  int header;
  if (len <= 0x3f) {
    value = len << 2;
    header = 1;
  } else if (len <= 0x3fff) {
    value = (len << 2) | 1;
    header = 2;
  } else if (len <= 0x3fffff) {
    value = (len << 2) | 2;
    header = 3;
  } else {
    value = (len << 2) | 3;
    header = 4;
  }
  std::string out;
  for (int i = 0; i < header; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  out.append(payload);
  return out;
}

// Length of the whole frame at the front of buf, or 0 while it is incomplete.
std::size_t frame_length(std::string_view buf, std::string_view* payload) {
  if (buf.empty()) return 0;
  const std::size_t header = (static_cast<unsigned char>(buf[0]) & 3) + 1;
  if (buf.size() < header) return 0;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < header; ++i)
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(buf[i])) << (8 * i);
  const std::size_t len = value >> 2;
  if (buf.size() < header + len) return 0;
  if (payload) *payload = buf.substr(header, len);
  return header + len;
}

// A request/reply pair. Immutable once the run starts, so all threads share one.
class Protocol {
 public:
  virtual ~Protocol() = default;
  // The request to send as the seq-th of its connection.
  virtual const std::string& request(std::uint64_t seq) const = 0;
  // Length of the complete reply at the front of buf, 0 while incomplete, -1 when wrong.
  virtual std::ptrdiff_t reply(std::string_view buf, std::uint64_t seq) const = 0;
};

const std::string kIdQuery = R"({"t":"Config","c":["id",null]})";

// Frames a fixed request and expects one fixed framed reply.
class FramedProtocol : public Protocol {
 public:
  FramedProtocol(std::vector<std::string> requests, std::string reply)
      : requests_(std::move(requests)), reply_(std::move(reply)) {
    for (auto& r : requests_) r = frame(r);
  }
  const std::string& request(std::uint64_t seq) const override {
    return requests_[seq % requests_.size()];
  }
  std::ptrdiff_t reply(std::string_view buf, std::uint64_t) const override {
    std::string_view payload;
    const std::size_t n = frame_length(buf, &payload);
    if (n == 0) return 0;
    return payload == reply_ ? static_cast<std::ptrdiff_t>(n) : -1;
  }
  void set_reply(std::string reply) { reply_ = std::move(reply); }

 private:
  std::vector<std::string> requests_;
  std::string reply_;
};

// Sends the service's id query and expects its bytes back unchanged.
class EchoProtocol : public Protocol {
 public:
  EchoProtocol() : request_(frame(kIdQuery)) {}
  const std::string& request(std::uint64_t) const override { return request_; }
  std::ptrdiff_t reply(std::string_view buf, std::uint64_t) const override {
    if (buf.size() < request_.size()) return 0;
    return buf.substr(0, request_.size()) == request_ ? static_cast<std::ptrdiff_t>(request_.size())
                                                      : -1;
  }

 private:
  std::string request_;
};

std::string resp_command(std::initializer_list<std::string_view> args) {
  std::string out(1, '*');
  out += std::to_string(args.size());
  out += "\r\n";
  for (auto a : args) {
    out += '$';
    out += std::to_string(a.size());
    out += "\r\n";
    out.append(a);
    out += "\r\n";
  }
  return out;
}

std::string resp_bulk(std::string_view value) {
  std::string out(1, '$');
  out += std::to_string(value.size());
  out += "\r\n";
  out.append(value);
  out += "\r\n";
  return out;
}

constexpr std::string_view kRedisKey = "id";
constexpr std::string_view kRedisValue = "123456789";

// GET of a short key whose value the setup stored.
class RedisProtocol : public Protocol {
 public:
  RedisProtocol() : request_(resp_command({"GET", kRedisKey})), reply_(resp_bulk(kRedisValue)) {}
  const std::string& request(std::uint64_t) const override { return request_; }
  std::ptrdiff_t reply(std::string_view buf, std::uint64_t) const override {
    if (buf.size() < reply_.size()) {
      return reply_.compare(0, buf.size(), buf) == 0 ? 0 : -1;
    }
    return buf.substr(0, reply_.size()) == reply_ ? static_cast<std::ptrdiff_t>(reply_.size()) : -1;
  }

 private:
  std::string request_;
  std::string reply_;
};

int connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) fail("socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_errno("socket");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail_errno("write");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until `complete` accepts the buffer; blocking. Returns the reply bytes.
template <typename F>
std::string read_reply(int fd, F complete) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    const std::ptrdiff_t n = complete(std::string_view(buf));
    if (n < 0) fail("unexpected reply during setup");
    if (n > 0) return buf.substr(0, static_cast<std::size_t>(n));
    const ssize_t r = ::read(fd, chunk, sizeof(chunk));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) fail_errno("read");
    if (r == 0) fail("connection closed during setup");
    buf.append(chunk, static_cast<std::size_t>(r));
  }
}

// Asks the service for its id once, so that every later reply can be checked exactly.
std::string fetch_id_reply(const std::string& socket) {
  const int fd = connect_unix(socket);
  if (fd < 0) fail_errno("connect " + socket);
  write_all(fd, frame(kIdQuery));
  const std::string reply = read_reply(
      fd, [](std::string_view b) { return static_cast<std::ptrdiff_t>(frame_length(b, nullptr)); });
  ::close(fd);
  std::string_view payload;
  frame_length(reply, &payload);
  constexpr std::string_view prefix = R"({"t":"Config","c":["id",")";
  if (payload.substr(0, prefix.size()) != prefix || payload.size() < prefix.size() + 3 ||
      payload.substr(payload.size() - 3) != R"("]})")
    fail("the id query got no id");
  return std::string(payload);
}

void redis_setup(const std::string& socket) {
  const int fd = connect_unix(socket);
  if (fd < 0) fail_errno("connect " + socket);
  write_all(fd, resp_command({"SET", kRedisKey, kRedisValue}));
  read_reply(fd, [](std::string_view b) -> std::ptrdiff_t {
    constexpr std::string_view ok = "+OK\r\n";
    if (b.size() < ok.size()) return 0;
    return b.substr(0, ok.size()) == ok ? static_cast<std::ptrdiff_t>(ok.size()) : -1;
  });
  ::close(fd);
}

struct Settings {
  std::string socket;
  std::string proto = "quorvane";
  int connections = 1;
  int threads = 0;
  double seconds = 3.0;
  double warmup = 1.0;
  bool idle = false;
  bool probe = false;
  std::uint64_t count = 0;
  bool fsync = true;
  bool dir_fsync = false;
  std::string bytes_file;
  std::string dir;
};

struct Conn {
  int fd = -1;
  std::uint64_t seq = 0;
  Clock::time_point sent;
  std::string buf;
};

struct ThreadResult {
  std::vector<std::uint32_t> latencies_ns;  // one per reply completed inside the window
  std::string error;
};

// One epoll loop over its share of the connections, until `end`.
void run_loop(const Protocol& proto, std::vector<Conn>& conns, Clock::time_point start,
              Clock::time_point end, ThreadResult& out) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) fail_errno("epoll_create1");
  for (std::size_t i = 0; i < conns.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev) != 0) fail_errno("epoll_ctl");
  }
  out.latencies_ns.reserve(1 << 20);
  for (auto& c : conns) {
    c.sent = Clock::now();
    write_all(c.fd, proto.request(c.seq));
  }
  std::vector<epoll_event> events(conns.size());
  char chunk[65536];
  for (;;) {
    const auto now = Clock::now();
    if (now >= end) break;
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("epoll_wait");
    for (int e = 0; e < n; ++e) {
      Conn& c = conns[events[e].data.u64];
      const ssize_t r = ::read(c.fd, chunk, sizeof(chunk));
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0) {
        out.error = r == 0 ? "server closed a connection" : std::strerror(errno);
        ::close(ep);
        return;
      }
      c.buf.append(chunk, static_cast<std::size_t>(r));
      const std::ptrdiff_t done = proto.reply(c.buf, c.seq);
      if (done == 0) continue;
      const auto received = Clock::now();
      if (done < 0 || static_cast<std::size_t>(done) != c.buf.size()) {
        out.error = "wrong reply";
        ::close(ep);
        return;
      }
      c.buf.clear();
      if (c.sent >= start && received < end)
        out.latencies_ns.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(received - c.sent).count(),
            UINT32_MAX)));
      ++c.seq;
      c.sent = received;
      write_all(c.fd, proto.request(c.seq));
    }
  }
  ::close(ep);
}

std::vector<int> open_connections(const std::string& socket, int count) {
  std::vector<int> fds;
  fds.reserve(count);
  for (int i = 0; i < count; ++i) {
    int fd = -1;
    // A full accept backlog refuses for a moment; retry briefly.
    for (int attempt = 0; attempt < 200 && fd < 0; ++attempt) {
      fd = connect_unix(socket);
      if (fd < 0 && errno != EAGAIN && errno != ECONNREFUSED) break;
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (fd < 0) fail_errno("connect " + socket + " (connection " + std::to_string(i) + ")");
    fds.push_back(fd);
  }
  return fds;
}

double percentile_us(std::vector<std::uint32_t>& v, double q) {
  if (v.empty()) return 0;
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k] / 1000.0;
}

void print_result(const Settings& s, std::vector<std::uint32_t>& lat) {
  const double rps = lat.size() / s.seconds;
  const double p50 = percentile_us(lat, 0.50);
  const double p99 = percentile_us(lat, 0.99);
  std::printf(
      "proto=%s connections=%d requests=%zu seconds=%.2f rps=%.0f p50_us=%.1f p99_us=%.1f\n",
      s.proto.c_str(), s.connections, lat.size(), s.seconds, rps, p50, p99);
}

std::unique_ptr<Protocol> make_protocol(const Settings& s) {
  if (s.proto == "quorvane") {
    return std::make_unique<FramedProtocol>(std::vector<std::string>{kIdQuery},
                                            fetch_id_reply(s.socket));
  }
  if (s.proto == "options") {
    // Two maps in turn, so that every set changes the stored options and writes the file.
    return std::make_unique<FramedProtocol>(
        std::vector<std::string>{R"({"t":"Options","c":{"bench-option":"a"}})",
                                 R"({"t":"Options","c":{"bench-option":"b"}})"},
        R"({"t":"Options","c":null})");
  }
  if (s.proto == "echo") return std::make_unique<EchoProtocol>();
  if (s.proto == "redis") {
    redis_setup(s.socket);
    return std::make_unique<RedisProtocol>();
  }
  fail("unknown protocol " + s.proto);
}

int run_load(const Settings& s) {
  const auto proto = make_protocol(s);
  const int threads = std::max(1, std::min(s.threads > 0 ? s.threads : 4, s.connections));
  const std::vector<int> fds = open_connections(s.socket, s.connections);
  std::vector<std::vector<Conn>> shares(threads);
  for (int i = 0; i < s.connections; ++i) {
    Conn c;
    c.fd = fds[i];
    shares[i % threads].push_back(std::move(c));
  }
  std::vector<ThreadResult> results(threads);
  const auto start = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(s.warmup));
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] { run_loop(*proto, shares[t], start, end, results[t]); });
  for (auto& th : pool) th.join();
  std::vector<std::uint32_t> all;
  for (auto& r : results) {
    if (!r.error.empty()) fail(r.error);
    all.insert(all.end(), r.latencies_ns.begin(), r.latencies_ns.end());
  }
  for (int fd : fds) ::close(fd);
  if (all.empty()) fail("no reply completed in the measuring window");
  print_result(s, all);
  return 0;
}

// Holds N connections, each of which has had one query answered, until the time is up
// or a signal arrives; prints "ready" once all are in place.
int run_idle(const Settings& s) {
  const auto proto = make_protocol(s);
  const std::vector<int> fds = open_connections(s.socket, s.connections);
  for (int fd : fds) {
    write_all(fd, proto->request(0));
    read_reply(fd, [&](std::string_view b) { return proto->reply(b, 0); });
  }
  std::printf("ready connections=%zu\n", fds.size());
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  timespec limit{static_cast<time_t>(s.seconds), 0};
  sigtimedwait(&set, nullptr, &limit);
  for (int fd : fds) ::close(fd);
  return 0;
}

// One request outstanding per connection, round after round, until `count` replies came.
// Everything but the requests themselves (connecting, the id fetch) is the same for every
// count, so the difference of two runs is the cost of the extra requests alone.
int run_count(const Settings& s) {
  const auto proto = make_protocol(s);
  const std::vector<int> fds = open_connections(s.socket, s.connections);
  const std::uint64_t rounds = (s.count + fds.size() - 1) / fds.size();
  for (std::uint64_t seq = 0; seq < rounds; ++seq) {
    for (int fd : fds) write_all(fd, proto->request(seq));
    for (int fd : fds) read_reply(fd, [&](std::string_view b) { return proto->reply(b, seq); });
  }
  for (int fd : fds) ::close(fd);
  std::printf("proto=%s connections=%d requests=%llu\n", s.proto.c_str(), s.connections,
              static_cast<unsigned long long>(rounds * fds.size()));
  return 0;
}

int run_probe(const Settings& s) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(s.seconds));
  while (Clock::now() < deadline) {
    const int fd = connect_unix(s.socket);
    if (fd >= 0) {
      ::close(fd);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fail("no server on " + s.socket);
}

// The cost of storing the same bytes the plain way: write a sibling, optionally fsync,
// rename over the target.
int run_file(Settings s) {
  std::ifstream in(s.bytes_file, std::ios::binary);
  if (!in) fail("cannot read " + s.bytes_file);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string target = s.dir + "/target.toml";
  const std::string tmp = s.dir + "/target.tmp";
  std::vector<std::uint32_t> lat;
  const auto start = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(s.warmup));
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail_errno("open " + tmp);
    write_all(fd, bytes);
    if (s.fsync && ::fsync(fd) != 0) fail_errno("fsync");
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0) fail_errno("rename");
    if (s.dir_fsync) {
      const int dfd = ::open(s.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd < 0 || ::fsync(dfd) != 0) fail_errno("fsync " + s.dir);
      ::close(dfd);
    }
    const auto done = Clock::now();
    if (now >= start && done < end)
      lat.push_back(static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(done - now).count()));
  }
  if (lat.empty()) fail("no write completed in the measuring window");
  s.proto = s.dir_fsync ? "file-fsync-dir" : s.fsync ? "file-fsync" : "file";
  print_result(s, lat);
  return 0;
}

Settings parse(int argc, char** argv) {
  Settings s;
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) fail(std::string("missing value after ") + argv[i]);
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--socket")
      s.socket = value(i);
    else if (a == "--proto")
      s.proto = value(i);
    else if (a == "-c" || a == "--connections")
      s.connections = std::stoi(value(i));
    else if (a == "--threads")
      s.threads = std::stoi(value(i));
    else if (a == "--seconds")
      s.seconds = std::stod(value(i));
    else if (a == "--warmup")
      s.warmup = std::stod(value(i));
    else if (a == "--idle")
      s.idle = true;
    else if (a == "--probe")
      s.probe = true;
    else if (a == "--count")
      s.count = std::stoull(value(i));
    else if (a == "--no-fsync")
      s.fsync = false;
    else if (a == "--dir-fsync")
      s.dir_fsync = true;
    else if (a == "--bytes")
      s.bytes_file = value(i);
    else if (a == "--dir")
      s.dir = value(i);
    else
      fail("unknown argument " + std::string(a));
  }
  if (s.connections < 1) fail("need at least one connection");
  if (s.proto != "file" && s.socket.empty()) fail("--socket is required");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const Settings s = parse(argc, argv);
  if (s.probe) return run_probe(s);
  if (s.proto == "file") return run_file(s);
  if (s.idle) return run_idle(s);
  if (s.count > 0) return run_count(s);
  return run_load(s);
}
