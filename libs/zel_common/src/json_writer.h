// Compact JSON writing for every JSON text the service writes: no blanks, integers in plain
// decimal, strings escaped byte by byte (only '"', '\\' and bytes below 0x20; everything
// else, '/' and non-ASCII included, as its own bytes). Appends to the caller's buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zel_common::json {

void write_json_string(std::string& out, std::string_view text);
void write_json_int(std::string& out, int64_t value);
void write_json_uint(std::string& out, uint64_t value);
void write_json_bool(std::string& out, bool value);
// An array of the byte values in decimal.
void write_json_bytes(std::string& out, const std::vector<uint8_t>& bytes);

}  // namespace zel_common::json
