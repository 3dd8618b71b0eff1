// Feeds arbitrary bytes to the CONNECT reply reader, whole and cut in two at a point taken
// from the input, and checks that the cut never changes the outcome or the tunnel bytes
// left over, that the reader never holds more than the header limit, and that the parser
// accepts whatever the reader completes without crashing.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "libs/zel_common/src/net/http_connect_reply.h"

namespace {

using zel_common::proxy::ConnectReplyReader;

struct Outcome {
  std::string result;  // "more", "done <status or error>", or the reader's error
  size_t leftover = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome run(std::string_view input, size_t cut) {
  ConnectReplyReader reader;
  Outcome out;
  size_t used = 0;
  for (std::string_view piece : {input.substr(0, cut), input.substr(cut)}) {
    const auto step = reader.feed(piece);
    if (!step) {
      out.result = step.error().message();
      return out;
    }
    used += step->consumed;
    if (reader.text().size() > zel_common::proxy::kMaxConnectReplyHeader) std::abort();
    if (step->done) {
      const auto checked = zel_common::proxy::check_connect_reply(reader.text());
      out.result = "done " + (checked ? std::string("ok") : checked.error().message());
      out.leftover = input.size() - used;
      return out;
    }
  }
  out.result = reader.end_of_stream().message();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut = data[0] % (size);
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!(run(input, input.size()) == run(input, cut % (input.size() + 1)))) std::abort();
  return 0;
}
