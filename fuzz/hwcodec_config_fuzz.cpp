// Feeds arbitrary text to the lenient hardware-codec record reader and checks that every
// record it accepts writes out, compact and pretty, in forms that read back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/rezir/src/common/hwcodec_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace hw = rezir::common::hwcodec;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = hw::HwCodecConfig::deserialize(text);
  if (!record) return 0;
  for (auto* write : {&hw::hwcodec_config_to_json, &hw::hwcodec_config_to_pretty_json}) {
    auto again = hw::HwCodecConfig::deserialize(write(*record));
    if (!again || *again != *record) std::abort();
  }
  (void)record->fmt();
  return 0;
}
