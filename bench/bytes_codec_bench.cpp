// Frame codec throughput: framing payloads of each header size into a write buffer, and
// cutting a read buffer of back-to-back frames, whole or arriving in small reads. The decode
// figures include copying the stream into the read buffer, as a socket read would.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "libs/zel_common/src/net/bytes_codec.h"

namespace {

using zel_common::bytes_codec::ByteBuffer;
using zel_common::bytes_codec::bytes_codec_decode;
using zel_common::bytes_codec::bytes_codec_encode;
using zel_common::bytes_codec::BytesCodec;

// Payload lengths that take a 1, 2, 3 and 4 byte header, plus one IPC-sized frame.
void PayloadSizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {30, 100, 16384, 70000, 4194304}) b->Arg(n);
}

void BM_FrameEncode(benchmark::State& state) {
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  const BytesCodec codec;
  ByteBuffer out(8192);
  for (auto _ : state) {
    out.clear();
    auto r = bytes_codec_encode(codec, payload, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.view().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameEncode)->Apply(PayloadSizes);

// Frames enough to fill about a megabyte of read buffer (at least one).
int frames_for(int64_t payload) {
  return static_cast<int>(std::max<int64_t>(1, (1 << 20) / payload));
}

std::string framed_stream(int64_t payload_length, int frames) {
  const std::string payload(static_cast<size_t>(payload_length), 'x');
  const BytesCodec codec;
  ByteBuffer out;
  for (int i = 0; i < frames; ++i) (void)bytes_codec_encode(codec, payload, out);
  return std::string(out.view());
}

void BM_FrameDecode(benchmark::State& state) {
  const int frames = frames_for(state.range(0));
  const std::string stream = framed_stream(state.range(0), frames);
  ByteBuffer in(stream.size());
  for (auto _ : state) {
    in.clear();
    in.append(stream);
    BytesCodec codec;
    for (int i = 0; i < frames; ++i) {
      auto frame = bytes_codec_decode(codec, in);
      if (!frame || !*frame) state.SkipWithError("frame missing");
      benchmark::DoNotOptimize(frame);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frames * state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames);
}
BENCHMARK(BM_FrameDecode)->Apply(PayloadSizes);

// The same stream delivered in 4096-byte reads, as a socket would hand it over.
void BM_FrameDecodeInReads(benchmark::State& state) {
  constexpr size_t kRead = 4096;
  const int frames = frames_for(state.range(0));
  const std::string stream = framed_stream(state.range(0), frames);
  for (auto _ : state) {
    ByteBuffer in(8192);
    BytesCodec codec;
    int got = 0;
    for (size_t off = 0; off < stream.size(); off += kRead) {
      in.append(std::string_view(stream).substr(off, kRead));
      for (;;) {
        auto frame = bytes_codec_decode(codec, in);
        if (!frame || !*frame) break;
        ++got;
      }
    }
    if (got != frames) state.SkipWithError("frames missing");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frames * state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames);
}
BENCHMARK(BM_FrameDecodeInReads)->Apply(PayloadSizes);

}  // namespace
