// Peak memory of reading one large frame whose content comes before its tag, so that the
// reader must hold the content until it knows how to read it. Prints the frame size and the
// growth of the peak resident set while the frame is read; fails when the growth exceeds
// three times the frame.
//
//   build/bin/held_frame_rss [MiB]      (default 15)

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/ipc/data_json.h"

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 15;
  // {"c":[1,1,...,1],"t":"RawMessage"}: a byte string held until its tag is read.
  std::string frame = R"({"c":[)";
  const size_t target = mib << 20;
  frame.reserve(target + 64);  // no spare copy of the frame in the figure
  while (frame.size() + 2 < target) frame += "1,";
  frame += R"(1],"t":"RawMessage"})";
  const long before = peak_rss_kib();
  auto data = libquorvane::ipc::data_from_json(frame);
  const long after = peak_rss_kib();
  if (!data) {
    std::fprintf(stderr, "the frame did not read: %s\n", data.error().message.c_str());
    return 2;
  }
  const double growth = static_cast<double>(after - before) * 1024.0;
  const double ratio = growth / static_cast<double>(frame.size());
  std::printf("frame %zu bytes, peak RSS growth %.0f bytes (%.2fx the frame)\n", frame.size(),
              growth, ratio);
  return ratio <= 3.0 ? 0 : 1;
}
