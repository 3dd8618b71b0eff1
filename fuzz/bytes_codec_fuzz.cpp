// Feeds arbitrary bytes to the frame decoder, whole and cut into pieces, and checks that the
// cut never changes the frames or the end-of-stream outcome, and that every frame re-encodes
// and decodes back to itself.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zel_common/src/net/bytes_codec.h"

namespace {

using zel_common::bytes_codec::ByteBuffer;
using zel_common::bytes_codec::BytesCodec;

struct Outcome {
  std::vector<std::string> frames;
  std::optional<std::string> error;  // the error text that ended decoding, if any
  bool operator==(const Outcome&) const = default;
};

// Decodes `input` fed in pieces of the given sizes (cycled), then ends the stream.
Outcome run(const BytesCodec& settings, std::string_view input, const std::vector<size_t>& pieces) {
  BytesCodec codec = settings;
  ByteBuffer in(16);
  Outcome out;
  size_t pos = 0;
  size_t piece = 0;
  while (pos < input.size()) {
    const size_t n = std::min(input.size() - pos, pieces.empty() ? input.size() : pieces[piece]);
    piece = pieces.empty() ? 0 : (piece + 1) % pieces.size();
    in.append(input.substr(pos, n));
    pos += n;
    for (;;) {
      auto r = zel_common::bytes_codec::bytes_codec_decode(codec, in);
      if (!r) {
        out.error = r.error().text;
        return out;
      }
      if (!*r) break;
      out.frames.emplace_back(**r);
      if (settings.raw) break;  // raw frames depend on the cut by design
    }
    if (in.capacity() > 2 * input.size() + 64) std::abort();  // grew past what arrived
  }
  for (;;) {
    auto r = zel_common::bytes_codec::bytes_codec_decode_eof(codec, in);
    if (!r) {
      out.error = r.error().text;
      break;
    }
    if (!*r) break;
    out.frames.emplace_back(**r);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: settings; second: the size of the pieces.
  BytesCodec settings;
  settings.raw = (data[0] & 0x80) != 0;
  if (data[0] & 0x40) settings.max_packet_length = data[0] & 0x3F;
  std::vector<size_t> pieces;
  for (size_t i = 0; i < 4; ++i) pieces.push_back(1 + ((data[1] >> (2 * i)) & 3) * 3);
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Outcome whole = run(settings, input, {});
  const Outcome cut = run(settings, input, pieces);
  if (!settings.raw && !(whole == cut)) std::abort();

  for (const auto& frame : whole.frames) {
    BytesCodec codec = settings;
    ByteBuffer buf;
    if (!zel_common::bytes_codec::bytes_codec_encode(codec, frame, buf)) std::abort();
    auto back = zel_common::bytes_codec::bytes_codec_decode(codec, buf);
    if (frame.empty() && settings.raw) continue;
    if (!back || !*back || **back != frame || !buf.empty()) std::abort();
  }
  return 0;
}
