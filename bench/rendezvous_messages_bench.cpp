// Rendezvous messages and frame sealing: writing and reading the NAT probe pair (the only
// messages the service exchanges) and a server-list reply, and sealing and opening frames
// of a few sizes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libs/zel_common/src/net/frame_cipher.h"
#include "libs/zel_common/src/net/rendezvous_messages.h"

namespace {

using namespace zel_common;

// Builds the reply that both the read and the write benchmark use. With a count of 0 the update is
// still present, carrying its serial and an empty server list, so Arg(0) measures the fixed cost
// of a reply.
RendezvousEnvelope reply_with_servers(int count) {
  NatProbeResponse r;
  r.port = 21116;
  ServerListUpdate u;
  u.serial = 5;
  for (int i = 0; i < count; ++i) u.servers.push_back("rs-" + std::to_string(i) + ".example.x");
  r.update = std::move(u);
  RendezvousEnvelope e;
  e.set(std::move(r));
  return e;
}

void BM_WriteProbeRequest(benchmark::State& state) {
  RendezvousEnvelope e;
  e.set(NatProbeRequest{3, {}});
  for (auto _ : state) benchmark::DoNotOptimize(rendezvous_envelope_write(e));
}
BENCHMARK(BM_WriteProbeRequest);

void BM_ReadReply(benchmark::State& state) {
  // Encoded once before the loop, so the timing covers decoding alone.
  const auto bytes =
      rendezvous_envelope_write(reply_with_servers(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(rendezvous_envelope_merge(bytes));
  // The rate is in encoded bytes, so it can be compared across server counts.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadReply)->Arg(0)->Arg(4)->Arg(64);

void BM_WriteReply(benchmark::State& state) {
  const auto e = reply_with_servers(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(rendezvous_envelope_write(e));
}
BENCHMARK(BM_WriteReply)->Arg(0)->Arg(4)->Arg(64);

void BM_SealAndOpen(benchmark::State& state) {
  // Both ciphers take the same key and outlive the loop: set-up is not timed, and each frame is
  // opened once, in the order it was sealed.
  const FrameCipher::Key key{};
  FrameCipher sender(key);
  FrameCipher receiver(key);
  const std::vector<uint8_t> plain(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    std::vector<uint8_t> frame = sender.encrypt_frame(plain);
    if (!receiver.decrypt_frame(frame)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(frame.data());
  }
  // Counts each plaintext byte once although it is both sealed and opened: 1000 iterations at 1024
  // report 1,024,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealAndOpen)->Arg(16)->Arg(1024)->Arg(65536);

}  // namespace
