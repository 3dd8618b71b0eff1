// A small strict JSON reader into an in-memory tree, for the few JSON texts the store reads
// itself (the trusted-device list, the custom-client configuration). Objects keep their
// members in document order with repeated names, so each caller picks its own rule for
// them. Numbers keep their literal text. No state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace zel_common::json {

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;               // String: the decoded UTF-8 text; Number: the literal
  std::vector<Value> items;       // Array elements; Object member values
  std::vector<std::string> keys;  // Object member names, parallel to items

  bool is_string() const { return kind == Kind::String; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
};

// Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 256;

// Parses one JSON value. White space may surround it; anything else after it fails, as do
// invalid UTF-8, lone surrogate escapes and malformed tokens. The error is a short text.
tl::expected<Value, std::string> parse(std::string_view text);

// The value of an integer literal (no fraction, no exponent) within the signed 64-bit range.
std::optional<int64_t> as_int64(const Value& v);

}  // namespace zel_common::json
