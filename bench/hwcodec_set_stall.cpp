// What one large HwCodecConfig set costs the running service: the stall its other
// connections see while the record is read, logged and stored on the runtime thread, the
// growth of the service's peak resident set, and the growth of its log.
//
//   hwcodec_set_stall --socket PATH --pid PID --log-dir DIR --mib N
//                     [--shape entries|escaped|named|name]
//
// A watcher connection sends id queries back to back (one outstanding) while a second
// connection sends one set of about N MiB, then an id query whose reply shows that the set
// was handled. Shapes: "entries" is the list of entries that costs the most memory per frame
// byte (array form, empty names); "escaped" the same with one name that makes the file's
// TOML string the escaped form; "named" a list of entries with a one-letter name each, as a
// probe sends them; "name" is one entry with one long name. Prints one line of
// key=value pairs; exits 1 when a reply is wrong or missing, or when the peak grew by more
// than eight times the frame.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "hwcodec_set_stall: %s\n", what.c_str());
  std::exit(1);
}

// The length-prefixed frame: a 1-4 byte little-endian header whose two low bits give the
// header length minus one and whose value >> 2 is the payload length.
std::string frame(std::string_view payload) {
  const uint64_t len = payload.size();
  const int header = len <= 0x3f ? 1 : len <= 0x3fff ? 2 : len <= 0x3fffff ? 3 : 4;
  const uint64_t value = (len << 2) | static_cast<uint64_t>(header - 1);
  std::string out;
  out.reserve(header + payload.size());
  for (int i = 0; i < header; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  out.append(payload);
  return out;
}

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fail("connect " + path + ": " + std::strerror(errno));
  }
  return fd;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(std::string("write: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void read_exact(int fd, char* out, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, out, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) fail("the service closed the connection");
    out += r;
    n -= static_cast<size_t>(r);
  }
}

std::string read_frame(int fd) {
  char first;
  read_exact(fd, &first, 1);
  const size_t header = (static_cast<unsigned char>(first) & 3) + 1;
  char rest[3];
  if (header > 1) read_exact(fd, rest, header - 1);
  uint64_t value = static_cast<unsigned char>(first);
  for (size_t i = 1; i < header; ++i) {
    value |= static_cast<uint64_t>(static_cast<unsigned char>(rest[i - 1])) << (8 * i);
  }
  std::string payload(value >> 2, '\0');
  read_exact(fd, payload.data(), payload.size());
  return payload;
}

const std::string kIdQuery = R"({"t":"Config","c":["id",null]})";

// The id reply, checked by its start only: the id itself is the service's.
void expect_id_reply(const std::string& reply) {
  if (reply.rfind(R"({"t":"Config","c":["id",")", 0) != 0) fail("unexpected reply: " + reply);
}

// A HwCodecConfig set whose frame is about `bytes` long.
std::string hwcodec_set(size_t bytes, const std::string& shape) {
  // The record travels as a JSON string inside the message, so its quotes are escaped.
  const std::string head = R"({"t":"HwCodecConfig","c":"{\"signature\":7,\"ram_encode\":[)";
  const std::string tail = R"(],\"ram_decode\":[]}"})";
  std::string out = head;
  out.reserve(bytes + 256);
  if (shape == "name") {
    out += R"({\"name\":\")";
    while (out.size() + 128 < bytes) out += "codec-name ";
    out += R"(\",\"format\":\"AV1\",\"priority\":1,\"hwdevice\":\"AV_HWDEVICE_TYPE_VAAPI\"})";
  } else if (shape == "entries" || shape == "escaped" || shape == "named") {
    const std::string entry = shape == "named" ? R"([\"d\",\"H264\",1,\"AV_HWDEVICE_TYPE_NONE\"])"
                                               : R"([\"\",\"VP8\",0,\"AV_HWDEVICE_TYPE_DRM\"])";
    bool first = true;
    // One name with a character that no literal TOML string holds, so that the file's text
    // is the larger escaped form.
    if (shape == "escaped") {
      out += R"([\")"
             "\x7f"
             R"(\",\"VP8\",0,\"AV_HWDEVICE_TYPE_DRM\"])";
      first = false;
    }
    while (out.size() + entry.size() + tail.size() < bytes) {
      if (!first) out += ',';
      first = false;
      out += entry;
    }
  } else {
    fail("unknown shape " + shape);
  }
  out += tail;
  return out;
}

long vm_hwm_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  fail("no VmHWM for pid " + std::to_string(pid));
}

uintmax_t dir_bytes(const std::string& dir) {
  uintmax_t total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  }
  return total;
}

struct Sample {
  Clock::time_point sent;
  Clock::time_point answered;
};

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  std::string log_dir;
  std::string shape = "entries";
  int pid = 0;
  double mib = 16;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    const char* value = argv[i + 1];
    if (a == "--socket") {
      socket_path = value;
    } else if (a == "--pid") {
      pid = std::atoi(value);
    } else if (a == "--log-dir") {
      log_dir = value;
    } else if (a == "--mib") {
      mib = std::atof(value);
    } else if (a == "--shape") {
      shape = value;
    } else {
      fail("unknown option " + std::string(a));
    }
  }
  if (socket_path.empty() || pid <= 0 || log_dir.empty()) {
    fail(
        "usage: --socket PATH --pid PID --log-dir DIR --mib N "
        "[--shape entries|escaped|named|name]");
  }

  const std::string set = frame(hwcodec_set(static_cast<size_t>(mib * 1048576), shape));
  const std::string query = frame(kIdQuery);

  const int watcher = connect_to(socket_path);
  const int setter = connect_to(socket_path);
  write_all(setter, query);
  expect_id_reply(read_frame(setter));

  std::atomic<bool> stop{false};
  std::mutex samples_mutex;
  std::vector<Sample> samples;
  std::thread watch([&] {
    std::vector<Sample> mine;
    mine.reserve(1 << 20);
    while (!stop.load(std::memory_order_relaxed)) {
      const auto sent = Clock::now();
      write_all(watcher, query);
      expect_id_reply(read_frame(watcher));
      mine.push_back({sent, Clock::now()});
    }
    std::lock_guard lock(samples_mutex);
    samples = std::move(mine);
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the watcher's baseline
  const long hwm_before = vm_hwm_kib(pid);
  const uintmax_t log_before = dir_bytes(log_dir);
  const auto start = Clock::now();
  write_all(setter, set);
  write_all(setter, query);
  expect_id_reply(read_frame(setter));
  const auto handled = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  watch.join();
  const long hwm_after = vm_hwm_kib(pid);
  const uintmax_t log_after = dir_bytes(log_dir);

  // The stall: the longest reply time of a watcher query that was open while the set was
  // being sent or handled; the baseline: the median reply time before the set.
  double stall_ms = 0;
  std::vector<double> before;
  for (const auto& s : samples) {
    const double ms = std::chrono::duration<double, std::milli>(s.answered - s.sent).count();
    if (s.answered < start) before.push_back(ms);
    if (s.answered >= start && s.sent <= handled) stall_ms = std::max(stall_ms, ms);
  }
  std::sort(before.begin(), before.end());
  const double base_ms = before.empty() ? 0 : before[before.size() / 2];
  const double growth = static_cast<double>(hwm_after - hwm_before) * 1024.0;
  std::printf(
      "shape=%s frame_bytes=%zu set_ms=%.1f stall_ms=%.1f query_p50_ms_before=%.3f "
      "peak_rss_growth_bytes=%.0f peak_rss_growth_x_frame=%.2f log_growth_bytes=%ju\n",
      shape.c_str(), set.size(), std::chrono::duration<double, std::milli>(handled - start).count(),
      stall_ms, base_ms, growth, growth / static_cast<double>(set.size()), log_after - log_before);
  ::close(watcher);
  ::close(setter);
  // The bound a set must keep to: at most eight times its frame.
  return growth <= 8.0 * static_cast<double>(set.size()) ? 0 : 1;
}
