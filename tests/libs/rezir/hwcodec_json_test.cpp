#include "libs/rezir/src/common/hwcodec_json.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "libs/zel_common/src/config/config_file.h"
#include "libs/zel_common/src/text/utf8.h"
#include "tests/allocation_count.h"

namespace rezir::common::hwcodec {
namespace {

// The std::nullopt is mc_name, so entries start without one and a test that needs it sets it
// afterwards. The braces fill CodecInfo by position, so this line must follow any change in the
// order of its members.
CodecInfo entry(std::string name, CodecKind format, int32_t priority, HwDeviceType hwdevice) {
  return CodecInfo{std::move(name), std::nullopt, format, priority, hwdevice};
}

// Returns a fresh record on each call, so a test can change its copy without affecting the others.
// Several expected texts spell out these values and must change together with them.
HwCodecConfig one_entry_record() {
  HwCodecConfig c;
  // This is 2^64 - 1. It does not fit a signed 64-bit integer, and a double would round it to
  // 2^64, so its exact digits in the output show that signature stays unsigned and whole all the
  // way through.
  c.signature = 18446744073709551615u;
  c.ram_encode.push_back(
      entry("h264_vaapi", CodecKind::H264, -3, HwDeviceType::AV_HWDEVICE_TYPE_VAAPI));
  return c;
}

TEST(HwCodecWriteTest, ExactTexts) {
  // Covers what one entry cannot show: the comma between two entries, their order, and the
  // priorities 0, 2147483647 and -2147483648, which are the ends of the 32-bit range.
  HwCodecConfig two_lists;
  two_lists.signature = 7;
  two_lists.ram_encode.push_back(entry("a", CodecKind::AV1, 0, HwDeviceType::AV_HWDEVICE_TYPE_NONE));
  two_lists.ram_encode.push_back(
      entry("b", CodecKind::VP8, 2147483647, HwDeviceType::AV_HWDEVICE_TYPE_VULKAN));
  // The lowest 32-bit value is written as a subtraction because 2147483648 does not fit an int, so
  // a plain -2147483648 would be a wider constant with a minus applied to it.
  two_lists.ram_decode.push_back(
      entry("c", CodecKind::H265, -2147483647 - 1, HwDeviceType::AV_HWDEVICE_TYPE_CUDA));
  struct Case {
    const char* name;
    HwCodecConfig record;
    const char* compact;
    const char* pretty;
  };
  // The comparison is byte for byte, so member order, spacing and line ends are part of the
  // contract. The pretty form indents by two spaces per level, keeps an empty list as [] on one
  // line and ends without a newline.
  const Case kCases[] = {
      {"default record", HwCodecConfig{},
       R"({"signature":0,"ram_encode":[],"ram_decode":[]})",
       "{\n"
       "  \"signature\": 0,\n"
       "  \"ram_encode\": [],\n"
       "  \"ram_decode\": []\n"
       "}"},
      {"one entry", one_entry_record(),
       R"({"signature":18446744073709551615,"ram_encode":[{"name":"h264_vaapi","format":"H264","priority":-3,"hwdevice":"AV_HWDEVICE_TYPE_VAAPI"}],"ram_decode":[]})",
       "{\n"
       "  \"signature\": 18446744073709551615,\n"
       "  \"ram_encode\": [\n"
       "    {\n"
       "      \"name\": \"h264_vaapi\",\n"
       "      \"format\": \"H264\",\n"
       "      \"priority\": -3,\n"
       "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VAAPI\"\n"
       "    }\n"
       "  ],\n"
       "  \"ram_decode\": []\n"
       "}"},
      {"entries in both lists", two_lists,
       R"({"signature":7,"ram_encode":[{"name":"a","format":"AV1","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"},{"name":"b","format":"VP8","priority":2147483647,"hwdevice":"AV_HWDEVICE_TYPE_VULKAN"}],"ram_decode":[{"name":"c","format":"H265","priority":-2147483648,"hwdevice":"AV_HWDEVICE_TYPE_CUDA"}]})",
       "{\n"
       "  \"signature\": 7,\n"
       "  \"ram_encode\": [\n"
       "    {\n"
       "      \"name\": \"a\",\n"
       "      \"format\": \"AV1\",\n"
       "      \"priority\": 0,\n"
       "      \"hwdevice\": \"AV_HWDEVICE_TYPE_NONE\"\n"
       "    },\n"
       "    {\n"
       "      \"name\": \"b\",\n"
       "      \"format\": \"VP8\",\n"
       "      \"priority\": 2147483647,\n"
       "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VULKAN\"\n"
       "    }\n"
       "  ],\n"
       "  \"ram_decode\": [\n"
       "    {\n"
       "      \"name\": \"c\",\n"
       "      \"format\": \"H265\",\n"
       "      \"priority\": -2147483648,\n"
       "      \"hwdevice\": \"AV_HWDEVICE_TYPE_CUDA\"\n"
       "    }\n"
       "  ]\n"
       "}"},
  };
  for (const auto& c : kCases) {
    // The cases share the same assertion lines, so the trace is what tells which case failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hwcodec_config_to_json(c.record), c.compact);
    EXPECT_EQ(hwcodec_config_to_pretty_json(c.record), c.pretty);
  }
}

// Both texts are taken before mc_name is set and compared with those made after, so the test holds
// whatever the rest of the record looks like.
TEST(HwCodecWriteTest, McNameIsNeverWritten) {
  HwCodecConfig c = one_entry_record();
  const std::string without = hwcodec_config_to_json(c);
  const std::string pretty_without = hwcodec_config_to_pretty_json(c);
  c.ram_encode[0].mc_name = "OMX.vendor.avc";
  EXPECT_EQ(hwcodec_config_to_json(c), without);
  EXPECT_EQ(hwcodec_config_to_pretty_json(c), pretty_without);
}

TEST(HwCodecWriteTest, NamesAreEscaped) {
  HwCodecConfig c;
  // One name mixes the kinds of character the writer must tell apart: a quote, a backslash, a
  // control byte without a short escape, a newline, a two-byte UTF-8 letter and a slash.
  c.ram_decode.push_back(entry("q\"\\\x01\n\xC3\xA9/", CodecKind::VP9, 1,
                               HwDeviceType::AV_HWDEVICE_TYPE_DRM));
  EXPECT_EQ(hwcodec_config_to_json(c),
            R"({"signature":0,"ram_encode":[],"ram_decode":[{"name":"q\"\\\u0001\n)"
            "\xC3\xA9"
            R"(/","format":"VP9","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_DRM"}]})");
  // Looks only for the start of the name member, enough to show that the pretty form escapes in
  // the same way.
  EXPECT_NE(hwcodec_config_to_pretty_json(c).find(R"("name": "q\"\\\u0001\n)"), std::string::npos);
}

// In this form strings are quoted and escaped, enum values appear bare, and mc_name reads None or
// Some("..."). It is not JSON, and deserialize() is not run on it here.
TEST(HwCodecDebugTextTest, Forms) {
  // Sets mc_name on one entry and leaves it off the other, so both spellings appear in a single
  // text. The quote in m"c and the newline in d show that both string members are escaped.
  HwCodecConfig with_mc = one_entry_record();
  with_mc.ram_encode[0].mc_name = "m\"c";
  with_mc.ram_decode.push_back(entry("d\n", CodecKind::VP9, 5, HwDeviceType::AV_HWDEVICE_TYPE_QSV));
  struct Case {
    const char* name;
    HwCodecConfig record;
    const char* text;
  };
  const Case kCases[] = {
      {"default", HwCodecConfig{}, "HwCodecConfig { signature: 0, ram_encode: [], ram_decode: [] }"},
      {"absent mc_name", one_entry_record(),
       "HwCodecConfig { signature: 18446744073709551615, ram_encode: [CodecInfo { name: "
       "\"h264_vaapi\", mc_name: None, format: H264, priority: -3, hwdevice: "
       "AV_HWDEVICE_TYPE_VAAPI }], ram_decode: [] }"},
      {"present mc_name and escapes", with_mc,
       "HwCodecConfig { signature: 18446744073709551615, ram_encode: [CodecInfo { name: "
       "\"h264_vaapi\", mc_name: Some(\"m\\\"c\"), format: H264, priority: -3, hwdevice: "
       "AV_HWDEVICE_TYPE_VAAPI }], ram_decode: [CodecInfo { name: \"d\\n\", mc_name: None, "
       "format: VP9, priority: 5, hwdevice: AV_HWDEVICE_TYPE_QSV }] }"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.record.fmt(), c.text);
  }
}

// Many entries and names long enough to be cut in slices, with characters of every width
// and escapes on both sides of the slice bounds.
HwCodecConfig large_record() {
  HwCodecConfig c = one_entry_record();
  std::string long_name;
  while (long_name.size() < 40000) long_name += "a\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80\"\\\x01\n";
  c.ram_encode.push_back(entry(long_name, CodecKind::AV1, 7, HwDeviceType::AV_HWDEVICE_TYPE_CUDA));
  for (int i = 0; i < 3000; ++i) {
    c.ram_decode.push_back(
        entry(std::to_string(i), CodecKind::VP8, -i, HwDeviceType::AV_HWDEVICE_TYPE_DRM));
  }
  c.ram_decode.back().mc_name = long_name;
  return c;
}

// The pretty text as the writer lays it out in one piece.
std::string pretty_in_one_piece(const HwCodecConfig& c) {
  std::string out;
  zel_common::json::JsonWriter w(out, zel_common::json::JsonWriter::Style::Pretty);
  w.begin_object();
  w.key("signature");
  w.uint_value(c.signature);
  write_codec_infos(w, "ram_encode", c.ram_encode);
  write_codec_infos(w, "ram_decode", c.ram_decode);
  w.end_object();
  return out;
}

TEST(HwCodecWriteTest, PrettyPiecesAreSmallWholeCharactersOfThePrettyText) {
  struct Case {
    const char* name;
    HwCodecConfig record;
  };
  const Case kCases[] = {
      {"default", HwCodecConfig{}},
      {"one entry", one_entry_record()},
      {"large", large_record()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string joined;
    size_t largest = 0;
    write_pretty_json_pieces(c.record, [&](std::string_view piece) {
      EXPECT_TRUE(zel_common::is_valid_utf8(piece));
      largest = std::max(largest, piece.size());
      joined.append(piece);
    });
    EXPECT_EQ(joined, pretty_in_one_piece(c.record));
    EXPECT_EQ(hwcodec_config_to_pretty_json(c.record), joined);
    EXPECT_LE(largest, size_t{128} << 10);
  }
}

TEST(HwCodecDebugTextTest, BoundedTextIsTheWholeTextCut) {
  const HwCodecConfig large = large_record();
  const std::string whole = large.fmt();
  // The long name's slices are escaped as the name is as a whole.
  EXPECT_NE(
      whole.find("CodecInfo { name: " + zel_common::config::debug_quoted(large.ram_encode[1].name) +
                 ", mc_name: None, format: AV1, priority: 7, hwdevice: AV_HWDEVICE_TYPE_CUDA }"),
      std::string::npos);
  EXPECT_NE(whole.find("mc_name: Some(" +
                       zel_common::config::debug_quoted(*large.ram_decode.back().mc_name) + ")"),
            std::string::npos);
  struct Case {
    const char* name;
    HwCodecConfig record;
  };
  const Case kCases[] = {
      {"default", HwCodecConfig{}},
      {"one entry", one_entry_record()},
      {"large", large},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.record.fmt();
    for (const size_t limit : {size_t{0}, size_t{20}, size_t{4096}, size_t{1} << 30}) {
      EXPECT_EQ(fmt::format("{}", c.record.fmt_bounded(limit)),
                fmt::format("{}", zel_common::log::bounded(text, limit)))
          << "limit " << limit;
    }
  }
}

using zel_common::json::JsonErrorKind;

// Wraps inner in depth pairs of brackets: nested(2) gives [[0]]. The text is always balanced, so a
// refusal comes from the depth or the type and not from a missing bracket.
std::string nested(size_t depth, std::string_view inner = "0") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(HwCodecReadTest, Accepts) {
  HwCodecConfig vp9;
  vp9.ram_encode.push_back(
      entry("a", CodecKind::VP9, -3, HwDeviceType::AV_HWDEVICE_TYPE_VIDEOTOOLBOX));
  HwCodecConfig h265;
  h265.ram_decode.push_back(entry("x", CodecKind::H265, 0, HwDeviceType::AV_HWDEVICE_TYPE_CUDA));
  HwCodecConfig vp8_array;
  vp8_array.ram_encode.push_back(entry("a", CodecKind::VP8, 1, HwDeviceType::AV_HWDEVICE_TYPE_NONE));
  HwCodecConfig sig5;
  sig5.signature = 5;
  HwCodecConfig max_sig;
  max_sig.signature = 18446744073709551615u;
  HwCodecConfig escaped;
  escaped.ram_encode.push_back(entry("q\"\x01\xC3\xA9\xF0\x9F\x98\x80/", CodecKind::AV1,
                                     2147483647, HwDeviceType::AV_HWDEVICE_TYPE_VULKAN));
  HwCodecConfig extremes;
  extremes.ram_decode.push_back(
      entry("", CodecKind::H264, -2147483647 - 1, HwDeviceType::AV_HWDEVICE_TYPE_MEDIACODEC));
  struct Case {
    const char* name;
    std::string text;
    HwCodecConfig record;
  };
  const Case kCases[] = {
      {"empty object", "{}", HwCodecConfig{}},
      {"empty array", "[]", HwCodecConfig{}},
      {"array with the signature only", "[5]", sig5},
      {"array of three", R"([5,[],[]])", sig5},
      {"largest signature", R"({"signature":18446744073709551615})", max_sig},
      {"entry with mc_name, which is dropped",
       R"({"ram_encode":[{"name":"a","format":"VP9","priority":-3,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX","mc_name":"b"}]})",
       vp9},
      {"members in any order and blanks everywhere",
       " \t\r\n{ \"ram_decode\" : [ { \"hwdevice\" : \"AV_HWDEVICE_TYPE_CUDA\" , \"priority\" : 0 ,"
       " \"format\" : \"H265\" , \"name\" : \"x\" } ] , \"signature\" : 0 } \n",
       h265},
      {"enum values as objects with null",
       R"({"ram_decode":[{"name":"x","format":{"H265":null},"priority":0,"hwdevice":{"AV_HWDEVICE_TYPE_CUDA":null}}]})",
       h265},
      {"entry as an array", R"({"ram_encode":[["a","VP8",1,"AV_HWDEVICE_TYPE_NONE"]]})", vp8_array},
      {"enum names with escapes",
       R"({"ram_encode":[["a","V\u00508",1,"AV_HWDEVICE_TYPE_N\u004fNE"]]})", vp8_array},
      {"unknown keys skipped whatever their value",
       R"({"x":{"a":[1,{"b":null}],"c":"d"},"signature":5,"y":[[],{}],"z":-1.5e3,"w":true})", sig5},
      {"unknown entry keys skipped, an object mc_name too",
       R"({"ram_encode":[{"mc_name":{"k":[1]},"name":"a","format":"VP9","extra":null,"priority":-3,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"}]})",
       vp9},
      {"escapes decoded",
       R"({"ram_encode":[{"name":"q\"\u0001\u00e9\ud83d\ude00\/","format":"AV1","priority":2147483647,"hwdevice":"AV_HWDEVICE_TYPE_VULKAN"}]})",
       escaped},
      {"range ends", R"({"ram_decode":[{"name":"","format":"H264","priority":-2147483648,"hwdevice":"AV_HWDEVICE_TYPE_MEDIACODEC"}]})",
       extremes},
      {"nesting of 128 levels, the record counted", "{\"x\":" + nested(127) + "}", HwCodecConfig{}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = HwCodecConfig::deserialize(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.record);
    for (const auto& info : r->ram_encode) EXPECT_FALSE(info.mc_name.has_value());
  }
}

TEST(HwCodecReadTest, Rejects) {
  const std::string entry_prefix = R"({"ram_encode":[)";
  struct Case {
    const char* name;
    std::string text;
    JsonErrorKind kind;
    std::string message;  // empty: any
  };
  const Case kCases[] = {
      {"duplicate signature", R"({"signature":1,"signature":2})", JsonErrorKind::DuplicateField,
       "duplicate field `signature`"},
      {"duplicate list", R"({"ram_decode":[],"ram_decode":[]})", JsonErrorKind::DuplicateField,
       "duplicate field `ram_decode`"},
      {"negative signature", R"({"signature":-1})", JsonErrorKind::Value, ""},
      {"fractional signature", R"({"signature":1.5})", JsonErrorKind::Type, ""},
      {"exponent signature", R"({"signature":1e3})", JsonErrorKind::Type, ""},
      {"signature beyond 64 bits", R"({"signature":18446744073709551616})", JsonErrorKind::Type, ""},
      {"signature as a string", R"({"signature":"1"})", JsonErrorKind::Type, ""},
      {"record as a string", R"("x")", JsonErrorKind::Type,
       "invalid type: a string, expected struct HwCodecConfig"},
      {"record as null", "null", JsonErrorKind::Type,
       "invalid type: null, expected struct HwCodecConfig"},
      {"record as a number", "5", JsonErrorKind::Type,
       "invalid type: a number, expected struct HwCodecConfig"},
      {"fourth element", "[0,[],[],0]", JsonErrorKind::Length,
       "invalid length 4, expected struct HwCodecConfig with at most 3 elements"},
      {"list not an array", R"({"ram_encode":{}})", JsonErrorKind::Type, ""},
      {"entry as a number", entry_prefix + "1]}", JsonErrorKind::Type,
       "invalid type: a number, expected struct CodecInfo"},
      {"entry without priority",
       entry_prefix + R"({"name":"a","format":"VP9","hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
       JsonErrorKind::MissingField, "missing field `priority`"},
      {"entry without name", entry_prefix + R"({"format":"VP9","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
       JsonErrorKind::MissingField, "missing field `name`"},
      {"entry with a key twice",
       entry_prefix + R"({"name":"a","name":"b","format":"VP9","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
       JsonErrorKind::DuplicateField, "duplicate field `name`"},
      {"entry array of three", entry_prefix + R"(["a","VP8",1]]})", JsonErrorKind::Length,
       "invalid length 3, expected struct CodecInfo with 4 elements"},
      {"entry array of five", entry_prefix + R"(["a","VP8",1,"AV_HWDEVICE_TYPE_NONE",[]]]})",
       JsonErrorKind::Length, "invalid length 5, expected struct CodecInfo with 4 elements"},
      {"entry array empty", entry_prefix + "[]]}", JsonErrorKind::Length,
       "invalid length 0, expected struct CodecInfo with 4 elements"},
      {"lower-case codec name",
       entry_prefix + R"({"name":"a","format":"h265","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
       JsonErrorKind::UnknownVariant,
       "unknown variant `h265`, expected one of `H264`, `H265`, `VP8`, `VP9`, `AV1`"},
      {"unknown device",
       entry_prefix + R"({"name":"a","format":"VP8","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_X"}]})",
       JsonErrorKind::UnknownVariant, ""},
      {"codec as a number",
       entry_prefix + R"({"name":"a","format":0,"priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
       JsonErrorKind::Type, ""},
      {"codec object with a value",
       entry_prefix + R"({"name":"a","format":{"VP8":1},"priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
       JsonErrorKind::Type, ""},
      {"codec object of an unknown name",
       entry_prefix + R"({"name":"a","format":{"h265":null},"priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
       JsonErrorKind::UnknownVariant,
       "unknown variant `h265`, expected one of `H264`, `H265`, `VP8`, `VP9`, `AV1`"},
      {"codec object empty",
       entry_prefix + R"({"name":"a","format":{},"priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
       JsonErrorKind::Type, ""},
      {"codec object of two names",
       entry_prefix + R"({"name":"a","format":{"VP8":null,"VP9":null},"priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
       JsonErrorKind::Type, ""},
      {"priority beyond 32 bits",
       entry_prefix + R"({"name":"a","format":"VP8","priority":2147483648,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
       JsonErrorKind::Value, ""},
      {"priority below 32 bits",
       entry_prefix + R"({"name":"a","format":"VP8","priority":-2147483649,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
       JsonErrorKind::Value, ""},
      {"name as a number",
       entry_prefix + R"({"name":1,"format":"VP8","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
       JsonErrorKind::Type, ""},
      {"one bad entry of two",
       entry_prefix + R"(["a","VP8",1,"AV_HWDEVICE_TYPE_NONE"],["b","VP10",1,"AV_HWDEVICE_TYPE_NONE"]]})",
       JsonErrorKind::UnknownVariant, ""},
      {"not JSON", "set hwcodec", JsonErrorKind::Syntax, ""},
      {"empty text", "", JsonErrorKind::Eof, ""},
      {"truncated", R"({"ram_encode":[{"name":"a")", JsonErrorKind::Eof, ""},
      {"truncated in a skipped value", R"({"x":[1,{"y":)", JsonErrorKind::Eof, ""},
      {"trailing value", "{} {}", JsonErrorKind::TrailingCharacters, ""},
      {"trailing comma", R"({"signature":1,})", JsonErrorKind::Syntax, ""},
      {"invalid UTF-8", "{\"x\":\"\xC3\x28\"}", JsonErrorKind::InvalidUtf8, ""},
      {"lone surrogate in a name", entry_prefix + R"(["\ud800","VP8",1,"AV_HWDEVICE_TYPE_NONE"]]})",
       JsonErrorKind::Syntax, ""},
      {"nesting of 129 levels in a skipped value", "{\"x\":" + nested(128) + "}",
       JsonErrorKind::RecursionLimit, ""},
      {"deep nesting in an unknown entry key", entry_prefix + "{\"m\":" + nested(200000) + "}]}",
       JsonErrorKind::RecursionLimit, ""},
      {"deep nesting as the record: its first element is no signature", nested(100000),
       JsonErrorKind::Type, "invalid type: an array, expected u64"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = HwCodecConfig::deserialize(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

// The names alone take over 2 MB (20000 of at least 101 bytes), so this shows that neither writing
// nor reading cuts off or refuses a large record.
TEST(HwCodecReadTest, OversizedRecordReadsBack) {
  HwCodecConfig big;
  big.signature = 42;
  // The index goes into both name and priority, so a lost, repeated or swapped entry makes the
  // comparison fail.
  for (int i = 0; i < 20000; ++i) {
    big.ram_encode.push_back(entry(std::string(100, 'n') + std::to_string(i), CodecKind::VP9, i,
                                   HwDeviceType::AV_HWDEVICE_TYPE_QSV));
  }
  // Loops over pointers to the two writers, which works because they share one signature. A third
  // writer of that shape could be added to the list.
  for (auto* form : {&hwcodec_config_to_json, &hwcodec_config_to_pretty_json}) {
    auto r = HwCodecConfig::deserialize(form(big));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, big);
  }
}

// A list read takes its room once, in every form, so that a large one leaves no smaller
// copies behind.
TEST(HwCodecReadTest, ListsTakeTheirRoomOnce) {
  HwCodecConfig big;
  for (int i = 0; i < 5000; ++i) {
    big.ram_encode.push_back(entry("d", CodecKind::H264, 1, HwDeviceType::AV_HWDEVICE_TYPE_NONE));
    big.ram_decode.push_back(entry("", CodecKind::VP8, 0, HwDeviceType::AV_HWDEVICE_TYPE_DRM));
  }
  std::string array_form = R"([7,[)";
  for (int i = 0; i < 5000; ++i) {
    array_form += i == 0 ? "" : ",";
    array_form += R"(["d","H264",1,"AV_HWDEVICE_TYPE_NONE"])";
  }
  array_form += "],[";
  for (int i = 0; i < 5000; ++i) {
    array_form += i == 0 ? "" : ",";
    array_form += R"(["","VP8",0,"AV_HWDEVICE_TYPE_DRM"])";
  }
  array_form += "]]";
  const std::string texts[] = {hwcodec_config_to_json(big), hwcodec_config_to_pretty_json(big),
                               array_form};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    auto r = HwCodecConfig::deserialize(text);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    r->signature = 0;
    EXPECT_EQ(*r, big);
    EXPECT_EQ(r->ram_encode.capacity(), r->ram_encode.size());
    EXPECT_EQ(r->ram_decode.capacity(), r->ram_decode.size());
  }
}

// A list of many small values that are no entries, more than its text could hold as
// entries, is refused at its first value without taking room for them: what the read
// allocates stays below the text's own size.
TEST(HwCodecReadTest, ListOfSmallValuesTakesNoRoomForThem) {
  std::string zeros = "0";
  for (int i = 1; i < 500000; ++i) zeros += ",0";
  const std::string texts[] = {R"({"ram_encode":[)" + zeros + "]}", "[7,[],[" + zeros + "]]"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    quorvane::testing::AllocationCount count;
    auto r = HwCodecConfig::deserialize(text);
    const size_t allocated = count.bytes();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, JsonErrorKind::Type) << r.error().message;
    EXPECT_LT(allocated, text.size());
  }
}

// Needs records without mc_name: the JSON does not carry it, so a record that had one would not
// come back equal.
TEST(HwCodecReadTest, BothFormsReadBackUnchanged) {
  HwCodecConfig c = one_entry_record();
  // The explicit length 10 counts bytes, not characters: seven single bytes and the three bytes of
  // one UTF-8 character. It must be kept in step with the literal.
  c.ram_decode.push_back(entry(std::string("q\"\\\x01\x1f\n\t\xE2\x82\xAC", 10), CodecKind::VP9, 7,
                               HwDeviceType::AV_HWDEVICE_TYPE_OPENCL));
  // Without the length, the string would end at the zero byte and hold only "nul". With it, all
  // six bytes go through the escape and back.
  c.ram_decode.push_back(entry(std::string("nul\0in", 6), CodecKind::AV1, -1,
                               HwDeviceType::AV_HWDEVICE_TYPE_DXVA2));
  for (const auto& text : {hwcodec_config_to_json(c), hwcodec_config_to_pretty_json(c)}) {
    SCOPED_TRACE(text);
    auto r = HwCodecConfig::deserialize(text);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c);
  }
}

}  // namespace
}  // namespace rezir::common::hwcodec
