// JSON writing for every JSON text the service writes: integers in plain decimal, strings
// escaped byte by byte (only '"', '\\' and bytes below 0x20; everything else, '/' and
// non-ASCII included, as its own bytes). The free functions append compact pieces to the
// caller's buffer; JsonWriter lays out a whole value, compact or pretty, from one set of calls.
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

// Writes one value into `out`, placing the separators itself. Compact: no blanks at all.
// Pretty: each member or element on its own line, indented two spaces per open level, one
// space after a key's ':', the closing bracket on its own line at the opening line's
// indentation, an empty container as "[]" or "{}", no line break after the last bracket.
// REQUIRES: calls nest properly, and inside an object each value follows its key().
class JsonWriter {
 public:
  enum class Style : uint8_t { Compact, Pretty };
  JsonWriter(std::string& out, Style style) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void string(std::string_view text);
  void int_value(int64_t value);
  void uint_value(uint64_t value);
  void bool_value(bool value);
  void null();
  // A value already in JSON form, copied as it stands.
  void raw(std::string_view json);

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void new_line();

  std::string& out_;
  Style style_;
  std::vector<size_t> counts_;  // per open container: members or elements written
  bool after_key_ = false;
};

}  // namespace zel_common::json
