// The hardware-codec configuration record that a probe child reports, and its JSON forms:
// compact for IPC replies, pretty for the "_hwcodec" file, a lenient reader for what a
// probe sends, and the debug text for the log. A pure codec: no state, any thread.
//
// Compact: {"signature":0,"ram_encode":[],"ram_decode":[]}, an entry as
// {"name":"a","format":"VP9","priority":-3,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"}.
// The reader also takes records and entries as arrays, enum values as {"NAME":null}, skips
// unknown keys with their values, and refuses nesting deeper than kHwCodecMaxDepth.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "libs/zel_common/src/logger.h"
#include "libs/zel_common/src/text/json_reader.h"
#include "libs/zel_common/src/text/json_writer.h"

namespace rezir::common::hwcodec {

enum class CodecKind : int32_t { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4 };

// The hardware device types of the codec library the probe uses, same names and numbers.
enum class HwDeviceType : uint8_t {
  AV_HWDEVICE_TYPE_NONE = 0,
  AV_HWDEVICE_TYPE_VDPAU = 1,
  AV_HWDEVICE_TYPE_CUDA = 2,
  AV_HWDEVICE_TYPE_VAAPI = 3,
  AV_HWDEVICE_TYPE_DXVA2 = 4,
  AV_HWDEVICE_TYPE_QSV = 5,
  AV_HWDEVICE_TYPE_VIDEOTOOLBOX = 6,
  AV_HWDEVICE_TYPE_D3D11VA = 7,
  AV_HWDEVICE_TYPE_DRM = 8,
  AV_HWDEVICE_TYPE_OPENCL = 9,
  AV_HWDEVICE_TYPE_MEDIACODEC = 10,
  AV_HWDEVICE_TYPE_VULKAN = 11,
};

std::string_view codec_kind_name(CodecKind kind);
std::string_view hwdevice_type_name(HwDeviceType type);

struct CodecInfo {
  std::string name;
  // Never in JSON: the reader leaves it absent, the writers leave it out.
  std::optional<std::string> mc_name;
  CodecKind format = CodecKind::H264;
  int32_t priority = 0;
  HwDeviceType hwdevice = HwDeviceType::AV_HWDEVICE_TYPE_NONE;

  bool operator==(const CodecInfo&) const = default;
};

// Arrays and objects may nest this deep, the record itself counted, skipped values too.
inline constexpr size_t kHwCodecMaxDepth = 128;

struct HwCodecConfig {
  uint64_t signature = 0;  // meaningless to the service: kept and handed back
  std::vector<CodecInfo> ram_encode;
  std::vector<CodecInfo> ram_decode;

  // The record of a JSON text, or the reader's complaint. Texts that are not UTF-8 fail.
  static tl::expected<HwCodecConfig, zel_common::json::JsonError> deserialize(
      std::string_view json);
  // HwCodecConfig { signature: 0, ram_encode: [], ram_decode: [] }
  std::string fmt() const;
  // The same text cut for a log line, made piece by piece so that it is never held whole.
  zel_common::log::BoundedText fmt_bounded(
      size_t limit = zel_common::log::kLoggedContentLimit) const;

  bool operator==(const HwCodecConfig&) const = default;
};

// The compact form. Never fails.
std::string hwcodec_config_to_json(const HwCodecConfig& config);
// The pretty form, two spaces per level, an empty list as "[]", no final line break. Never
// fails.
std::string hwcodec_config_to_pretty_json(const HwCodecConfig& config);
// The pretty form handed to `sink` in pieces of whole characters, a few KiB each (a long
// name in several), so that the text is never held whole. Never fails.
void write_pretty_json_pieces(const HwCodecConfig& config,
                              const std::function<void(std::string_view)>& sink);
// One list member, key and entries, in the writer's layout.
void write_codec_infos(zel_common::json::JsonWriter& w, std::string_view key,
                       const std::vector<CodecInfo>& list);

}  // namespace rezir::common::hwcodec
