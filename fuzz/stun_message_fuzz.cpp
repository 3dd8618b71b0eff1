// Feeds arbitrary datagrams to the STUN reader; a datagram it accepts must write back into
// one that reads as the same message (unknown attributes aside, which the writer drops).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "src/common/stun_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libquorvane::common;
  auto m = decode_stun_message(std::span(data, size));
  if (!m) return 0;
  if (m->software && m->software->size() > 763) return 0;
  if (m->error_code && m->error_code->reason.size() > 763) return 0;
  auto back = decode_stun_message(encode_stun_message(*m));
  if (!back) std::abort();
  m->unknown_required.clear();
  if (!(*back == *m)) std::abort();
  return 0;
}
