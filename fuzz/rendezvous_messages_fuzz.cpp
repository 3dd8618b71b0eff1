// Feeds arbitrary bytes to the rendezvous envelope reader. Whatever decodes must write and
// read back to the same envelope, and writing that again must give the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "libs/zel_common/src/net/rendezvous_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = zel_common::rendezvous_envelope_merge(std::span<const uint8_t>(data, size));
  if (!first) return 0;
  const std::vector<uint8_t> written = zel_common::rendezvous_envelope_write(*first);
  auto second = zel_common::rendezvous_envelope_merge(written);
  if (!second || !(*second == *first)) std::abort();
  if (zel_common::rendezvous_envelope_write(*second) != written) std::abort();
  return 0;
}
