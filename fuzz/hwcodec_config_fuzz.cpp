// Feeds arbitrary text to the lenient hardware-codec record reader and checks that every
// record it accepts writes out, compact and pretty, in forms that read back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/rezir/src/common/hwcodec.h"
#include "libs/rezir/src/common/hwcodec_json.h"
#include "libs/zel_common/src/config/toml_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace hw = rezir::common::hwcodec;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = hw::HwCodecConfig::deserialize(text);
  if (!record) return 0;
  for (auto* write : {&hw::hwcodec_config_to_json, &hw::hwcodec_config_to_pretty_json}) {
    auto again = hw::HwCodecConfig::deserialize(write(*record));
    if (!again || *again != *record) std::abort();
  }
  // The log line is the whole debug text cut, and the file's text, made in pieces, is the
  // TOML string of the whole pretty text.
  if (fmt::format("{}", record->fmt_bounded(64)) !=
      fmt::format("{}", zel_common::log::bounded(record->fmt(), 64))) {
    std::abort();
  }
  zel_common::config::TomlWriter whole;
  whole.string("config", hw::hwcodec_config_to_pretty_json(*record));
  if (hw::hwcodec_file_text(*record) != whole.text()) std::abort();
  return 0;
}
