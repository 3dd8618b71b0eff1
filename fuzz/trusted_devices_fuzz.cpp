// Feeds arbitrary text to the trusted-device list reader (and the JSON reader beneath it)
// and checks that every list it accepts writes out in a form that reads back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/zel_common/src/config/trusted_devices.h"
#include "libs/zel_common/src/text/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zel_common::json::parse(text);
  auto list = zel_common::config::decode_trusted_devices(text);
  if (!list) return 0;
  const std::string written = zel_common::config::encode_trusted_devices(*list);
  auto again = zel_common::config::decode_trusted_devices(written);
  if (!again || *again != *list) std::abort();
  if (zel_common::config::encode_trusted_devices(*again) != written) std::abort();
  return 0;
}
