#include "libs/zel_common/src/text/json_reader.h"

#include <limits>

#include "libs/zel_common/src/text/utf8.h"

namespace zel_common::json {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* kind_text(ValueKind kind) {
  switch (kind) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return "a boolean";
    case ValueKind::Number: return "a number";
    case ValueKind::String: return "a string";
    case ValueKind::Array: return "an array";
    case ValueKind::Object: return "an object";
  }
  return "a value";
}

tl::unexpected<JsonError> type_error(ValueKind want, ValueKind got) {
  return json_error(JsonErrorKind::Type, std::string("invalid type: ") + kind_text(got) +
                                             ", expected " + kind_text(want));
}

tl::unexpected<JsonError> depth_error() {
  return json_error(JsonErrorKind::RecursionLimit, "recursion limit exceeded");
}

}  // namespace

ValueKind value_kind(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Null: return ValueKind::Null;
    case JsonValue::Kind::Bool: return ValueKind::Bool;
    case JsonValue::Kind::UInt:
    case JsonValue::Kind::Int:
    case JsonValue::Kind::Float: return ValueKind::Number;
    case JsonValue::Kind::String: return ValueKind::String;
    case JsonValue::Kind::Array: return ValueKind::Array;
    case JsonValue::Kind::Object: return ValueKind::Object;
  }
  return ValueKind::Null;
}

JsonStatus JsonSource::read_string_view(std::string_view& out, std::string& scratch) {
  QV_JSON_TRY(read_string(scratch));
  out = scratch;
  return {};
}

JsonStatus JsonSource::next_key_view(bool& more, std::string_view& key, std::string& scratch) {
  QV_JSON_TRY(next_key(more, scratch));
  key = scratch;
  return {};
}

std::optional<ArrayExtent> JsonSource::array_extent() {
  return std::nullopt;
}

// ---- text reader ----

std::optional<ArrayExtent> JsonTextReader::array_extent() {
  JsonTextReader probe = *this;
  probe.skip_blanks();
  const size_t start = probe.pos_;
  if (!probe.begin_array()) return std::nullopt;
  ArrayExtent extent;
  while (true) {
    bool more = false;
    if (!probe.next_item(more)) return std::nullopt;
    if (!more) break;
    ++extent.items;
    // Bounded as a read is, so that deep nesting costs no more here than there.
    if (!probe.pass_value()) return std::nullopt;
  }
  extent.text_bytes = probe.pos_ - start;
  return extent;
}

JsonStatus JsonTextReader::peek_error() const {
  if (pos_ >= text_.size()) return json_error(JsonErrorKind::Eof, "EOF while parsing a value");
  return json_error(JsonErrorKind::Syntax, "expected value");
}

JsonStatus JsonTextReader::next_item_error() const {
  if (pos_ >= text_.size()) return json_error(JsonErrorKind::Eof, "EOF while parsing a list");
  return json_error(JsonErrorKind::Syntax, "expected `,` or `]`");
}

JsonStatus JsonTextReader::object_eof() const {
  return json_error(JsonErrorKind::Eof, "EOF while parsing an object");
}

JsonStatus JsonTextReader::next_key_error() const {
  return json_error(JsonErrorKind::Syntax, "expected `,` or `}`");
}

JsonStatus JsonTextReader::colon_error() const {
  if (pos_ >= text_.size()) return object_eof();
  return json_error(JsonErrorKind::Syntax, "expected `:`");
}

JsonStatus JsonTextReader::trailing_error() const {
  return json_error(JsonErrorKind::TrailingCharacters, "trailing characters");
}

JsonStatus JsonTextReader::scan_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) {
    return json_error(
        pos_ + word.size() > text_.size() ? JsonErrorKind::Eof : JsonErrorKind::Syntax,
        "expected ident");
  }
  pos_ += word.size();
  return {};
}

JsonStatus JsonTextReader::read_null_slow() {
  ValueKind kind;
  QV_JSON_TRY(peek(kind));
  if (kind != ValueKind::Null) return type_error(ValueKind::Null, kind);
  return scan_literal("null");
}

JsonStatus JsonTextReader::read_bool_slow(bool& out) {
  ValueKind kind;
  QV_JSON_TRY(peek(kind));
  if (kind != ValueKind::Bool) return type_error(ValueKind::Bool, kind);
  out = text_[pos_] == 't';
  return scan_literal(out ? "true" : "false");
}

JsonStatus JsonTextReader::scan_number(JsonNumber* out) {
  const size_t n = text_.size();
  bool negative = false;
  if (pos_ < n && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n) return json_error(JsonErrorKind::Eof, "EOF while parsing a number");
  uint64_t magnitude = 0;
  bool overflow = false;
  if (text_[pos_] == '0') {
    ++pos_;
  } else if (is_digit(text_[pos_])) {
    while (pos_ < n && is_digit(text_[pos_])) {
      const uint64_t d = static_cast<uint64_t>(text_[pos_] - '0');
      if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) magnitude = magnitude * 10 + d;
      ++pos_;
    }
  } else {
    return json_error(JsonErrorKind::Syntax, "invalid number");
  }
  bool fractional = false;
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n || !is_digit(text_[pos_])) {
      return json_error(pos_ >= n ? JsonErrorKind::Eof : JsonErrorKind::Syntax, "invalid number");
    }
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    fractional = true;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n || !is_digit(text_[pos_])) {
      return json_error(pos_ >= n ? JsonErrorKind::Eof : JsonErrorKind::Syntax, "invalid number");
    }
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    fractional = true;
  }
  if (out == nullptr) return {};
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;  // |INT64_MIN|
  if (fractional || overflow || (negative && magnitude > kMinMagnitude)) {
    *out = JsonNumber{JsonNumber::Kind::Float, 0, 0};
  } else if (negative) {
    const int64_t v = magnitude == kMinMagnitude ? std::numeric_limits<int64_t>::min()
                                                 : -static_cast<int64_t>(magnitude);
    *out = JsonNumber{JsonNumber::Kind::Int, 0, v};
  } else {
    *out = JsonNumber{JsonNumber::Kind::UInt, magnitude, 0};
  }
  return {};
}

JsonStatus JsonTextReader::read_number(JsonNumber& out) {
  ValueKind kind;
  QV_JSON_TRY(peek(kind));
  if (kind != ValueKind::Number) return type_error(ValueKind::Number, kind);
  return scan_number(&out);
}

// With `out` null the string is only checked; lone surrogate escapes are then let through,
// as the text stays valid JSON and nothing of it is kept.
JsonStatus JsonTextReader::scan_string(std::string* out) {
  ++pos_;  // opening quote
  return scan_string_rest(out);
}

// A string that grows long takes the room for all of its rest at once: doubling would copy it
// again and again, and the allocator may keep every smaller copy resident. The rest's text is
// an upper bound of what it unescapes to. A rest that does not scan reserves nothing; the
// reading pass then finds the fault.
void JsonTextReader::reserve_string_rest(std::string& out) {
  const size_t at = pos_;
  if (scan_string_rest(nullptr)) out.reserve(out.size() + (pos_ - at));
  pos_ = at;
}

JsonStatus JsonTextReader::scan_string_rest(std::string* out) {
  // Below this a string doubles: a few small copies cost less than a second pass.
  constexpr size_t kReserveFrom = 64 * 1024;
  const size_t n = text_.size();
  bool reserved = false;
  while (true) {
    const size_t start = pos_;
    pos_ = plain_end(pos_);
    if (out != nullptr) {
      out->append(text_.data() + start, pos_ - start);
      if (!reserved && out->size() >= kReserveFrom) {
        reserved = true;
        reserve_string_rest(*out);
      }
    }
    if (pos_ >= n) return json_error(JsonErrorKind::Eof, "EOF while parsing a string");
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      char32_t cp;
      const size_t len = utf8_sequence(text_, pos_, &cp);
      if (len == 0) return json_error(JsonErrorKind::InvalidUtf8, "invalid UTF-8 in a string");
      if (out != nullptr) out->append(text_.data() + pos_, len);
      pos_ += len;
      continue;
    }
    if (c != '\\') {
      return json_error(JsonErrorKind::Syntax, "control character in string");
    }
    ++pos_;
    if (pos_ >= n) return json_error(JsonErrorKind::Eof, "EOF while parsing a string");
    const char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return json_error(JsonErrorKind::Syntax, "invalid escape");
    }
    if (e != 'u') {
      if (out != nullptr) out->push_back(plain);
      continue;
    }
    auto hex4 = [&](uint32_t& v) -> JsonStatus {
      if (pos_ + 4 > n) return json_error(JsonErrorKind::Eof, "EOF while parsing a string");
      v = 0;
      for (int i = 0; i < 4; ++i) {
        const int h = hex_value(text_[pos_ + i]);
        if (h < 0) return json_error(JsonErrorKind::Syntax, "invalid escape");
        v = (v << 4) | static_cast<uint32_t>(h);
      }
      pos_ += 4;
      return {};
    };
    uint32_t cp;
    QV_JSON_TRY(hex4(cp));
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      if (out == nullptr) continue;
      return json_error(JsonErrorKind::Syntax, "lone trailing surrogate in escape");
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (pos_ + 1 < n && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
        pos_ += 2;
        uint32_t low;
        QV_JSON_TRY(hex4(low));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (out == nullptr) {
          continue;
        } else {
          return json_error(JsonErrorKind::Syntax, "lone leading surrogate in escape");
        }
      } else if (out == nullptr) {
        continue;
      } else {
        return json_error(JsonErrorKind::Syntax, "lone leading surrogate in escape");
      }
    }
    if (out != nullptr) append_utf8(*out, cp);
  }
}

JsonStatus JsonTextReader::read_string_slow(std::string& out) {
  ValueKind kind;
  QV_JSON_TRY(peek(kind));
  if (kind != ValueKind::String) return type_error(ValueKind::String, kind);
  out.clear();
  return scan_string(&out);
}

JsonStatus JsonTextReader::open_slow(ValueKind want) {
  ValueKind kind;
  QV_JSON_TRY(peek(kind));
  if (kind != want) return type_error(want, kind);
  if (first_.size() + 1 > max_depth_) return depth_error();
  ++pos_;
  first_.push_back(1);
  return {};
}

JsonStatus JsonTextReader::read_key_slow(std::string* key) {
  skip_blanks();
  if (pos_ >= text_.size()) return json_error(JsonErrorKind::Eof, "EOF while parsing an object");
  if (text_[pos_] != '"') return json_error(JsonErrorKind::Syntax, "key must be a string");
  if (key != nullptr) key->clear();
  QV_JSON_TRY(scan_string(key));
  skip_blanks();
  if (pos_ >= text_.size()) return json_error(JsonErrorKind::Eof, "EOF while parsing an object");
  if (text_[pos_] != ':') return json_error(JsonErrorKind::Syntax, "expected `:`");
  ++pos_;
  return {};
}

// Iterative, so that nesting of any depth costs heap, not stack.
JsonStatus JsonTextReader::skip_value() {
  return skip_value_limited(false);
}

JsonStatus JsonTextReader::pass_value() {
  return skip_value_limited(true);
}

JsonStatus JsonTextReader::take_text(std::string_view& out, size_t& depth_left) {
  skip_blanks();
  const size_t start = pos_;
  depth_left = max_depth_ - first_.size();
  QV_JSON_TRY(pass_value());
  out = text_.substr(start, pos_ - start);
  return {};
}

JsonStatus JsonTextReader::skip_value_limited(bool limited) {
  std::vector<char> open;  // '[' or '{' per open container
  const size_t n = text_.size();
  while (true) {
    // A value starts here.
    skip_blanks();
    if (pos_ >= n) return json_error(JsonErrorKind::Eof, "EOF while parsing a value");
    const char c = text_[pos_];
    if (c == '[' || c == '{') {
      // As deep as begin_array and begin_object allow, empty containers included.
      if (limited && first_.size() + open.size() + 1 > max_depth_) return depth_error();
      ++pos_;
      skip_blanks();
      if (pos_ < n && text_[pos_] == (c == '[' ? ']' : '}')) {
        ++pos_;
      } else {
        open.push_back(c);
        if (c == '{') QV_JSON_TRY(read_key_slow(nullptr));
        continue;
      }
    } else if (c == '"') {
      QV_JSON_TRY(scan_string(nullptr));
    } else if (c == 't') {
      QV_JSON_TRY(scan_literal("true"));
    } else if (c == 'f') {
      QV_JSON_TRY(scan_literal("false"));
    } else if (c == 'n') {
      QV_JSON_TRY(scan_literal("null"));
    } else if (c == '-' || is_digit(c)) {
      QV_JSON_TRY(scan_number(nullptr));
    } else {
      return json_error(JsonErrorKind::Syntax, "expected value");
    }
    // A value ended: close containers until one wants a further element.
    while (true) {
      if (open.empty()) return {};
      skip_blanks();
      if (pos_ >= n) return json_error(JsonErrorKind::Eof, "EOF while parsing a value");
      const char d = text_[pos_];
      if (d == ',') {
        ++pos_;
        if (open.back() == '{') QV_JSON_TRY(read_key_slow(nullptr));
        break;
      }
      if (d == (open.back() == '[' ? ']' : '}')) {
        ++pos_;
        open.pop_back();
        continue;
      }
      return json_error(JsonErrorKind::Syntax, "expected `,` or a closing bracket");
    }
  }
}

JsonStatus JsonTextReader::take_value_at(JsonValue& out) {
  ValueKind kind;
  QV_JSON_TRY(peek(kind));
  out = JsonValue{};
  switch (kind) {
    case ValueKind::Null: return read_null();
    case ValueKind::Bool: out.kind = JsonValue::Kind::Bool; return read_bool(out.boolean);
    case ValueKind::Number: {
      JsonNumber num;
      const size_t start = pos_;
      QV_JSON_TRY(scan_number(&num));
      out.text.assign(text_.substr(start, pos_ - start));
      out.kind = num.kind == JsonNumber::Kind::UInt  ? JsonValue::Kind::UInt
                 : num.kind == JsonNumber::Kind::Int ? JsonValue::Kind::Int
                                                     : JsonValue::Kind::Float;
      out.uint = num.uint;
      out.sint = num.sint;
      return {};
    }
    case ValueKind::String: out.kind = JsonValue::Kind::String; return scan_string(&out.text);
    case ValueKind::Array: {
      out.kind = JsonValue::Kind::Array;
      QV_JSON_TRY(begin_array());
      bool more = false;
      while (true) {
        QV_JSON_TRY(next_item(more));
        if (!more) return {};
        out.items.emplace_back();
        QV_JSON_TRY(take_value_at(out.items.back()));
      }
    }
    case ValueKind::Object: {
      out.kind = JsonValue::Kind::Object;
      QV_JSON_TRY(begin_object());
      bool more = false;
      std::string key;
      while (true) {
        QV_JSON_TRY(next_key(more, key));
        if (!more) return {};
        out.keys.push_back(key);
        out.items.emplace_back();
        QV_JSON_TRY(take_value_at(out.items.back()));
      }
    }
  }
  return {};
}

// Recursion is bounded by the depth limit through begin_array and begin_object.
JsonStatus JsonTextReader::take_value(JsonValue& out) {
  return take_value_at(out);
}

// ---- tree reader ----

JsonStatus JsonTreeReader::take_current(const JsonValue*& out) {
  if (current_ == nullptr) return json_error(JsonErrorKind::Syntax, "no value here");
  out = current_;
  current_ = nullptr;
  return {};
}

JsonStatus JsonTreeReader::peek(ValueKind& kind) {
  if (current_ == nullptr) return json_error(JsonErrorKind::Syntax, "no value here");
  kind = value_kind(*current_);
  return {};
}

JsonStatus JsonTreeReader::read_null() {
  ValueKind kind;
  QV_JSON_TRY(peek(kind));
  if (kind != ValueKind::Null) return type_error(ValueKind::Null, kind);
  current_ = nullptr;
  return {};
}

JsonStatus JsonTreeReader::read_bool(bool& out) {
  ValueKind kind;
  QV_JSON_TRY(peek(kind));
  if (kind != ValueKind::Bool) return type_error(ValueKind::Bool, kind);
  out = current_->boolean;
  current_ = nullptr;
  return {};
}

JsonStatus JsonTreeReader::read_number(JsonNumber& out) {
  ValueKind kind;
  QV_JSON_TRY(peek(kind));
  if (kind != ValueKind::Number) return type_error(ValueKind::Number, kind);
  switch (current_->kind) {
    case JsonValue::Kind::UInt: out = JsonNumber{JsonNumber::Kind::UInt, current_->uint, 0}; break;
    case JsonValue::Kind::Int: out = JsonNumber{JsonNumber::Kind::Int, 0, current_->sint}; break;
    default: out = JsonNumber{JsonNumber::Kind::Float, 0, 0}; break;
  }
  current_ = nullptr;
  return {};
}

JsonStatus JsonTreeReader::read_string(std::string& out) {
  std::string_view view;
  QV_JSON_TRY(read_string_view(view, out));
  out.assign(view);
  return {};
}

JsonStatus JsonTreeReader::begin_array() {
  ValueKind kind;
  QV_JSON_TRY(peek(kind));
  if (kind != ValueKind::Array) return type_error(ValueKind::Array, kind);
  stack_.push_back(Frame{current_, 0});
  current_ = nullptr;
  return {};
}

JsonStatus JsonTreeReader::next_item(bool& more) {
  Frame& f = stack_.back();
  if (f.next < f.node->items.size()) {
    current_ = &f.node->items[f.next++];
    more = true;
  } else {
    stack_.pop_back();
    more = false;
  }
  return {};
}

JsonStatus JsonTreeReader::begin_object() {
  ValueKind kind;
  QV_JSON_TRY(peek(kind));
  if (kind != ValueKind::Object) return type_error(ValueKind::Object, kind);
  stack_.push_back(Frame{current_, 0});
  current_ = nullptr;
  return {};
}

JsonStatus JsonTreeReader::next_key(bool& more, std::string& key) {
  std::string_view view;
  QV_JSON_TRY(next_key_view(more, view, key));
  if (more) key.assign(view);
  return {};
}

JsonStatus JsonTreeReader::read_string_view(std::string_view& out, std::string&) {
  ValueKind kind;
  QV_JSON_TRY(peek(kind));
  if (kind != ValueKind::String) return type_error(ValueKind::String, kind);
  out = current_->text;
  current_ = nullptr;
  return {};
}

JsonStatus JsonTreeReader::next_key_view(bool& more, std::string_view& key, std::string&) {
  Frame& f = stack_.back();
  if (f.next < f.node->items.size()) {
    key = f.node->keys[f.next];
    current_ = &f.node->items[f.next++];
    more = true;
  } else {
    stack_.pop_back();
    more = false;
  }
  return {};
}

JsonStatus JsonTreeReader::skip_value() {
  const JsonValue* v;
  return take_current(v);
}

JsonStatus JsonTreeReader::pass_value() {
  return skip_value();
}

JsonStatus JsonTreeReader::take_value(JsonValue& out) {
  const JsonValue* v;
  QV_JSON_TRY(take_current(v));
  out = *v;
  return {};
}

// ---- whole texts ----

tl::expected<JsonValue, std::string> parse(std::string_view text, size_t max_depth) {
  if (!is_valid_utf8(text)) return tl::unexpected(std::string("invalid UTF-8"));
  JsonTextReader reader(text, max_depth);
  JsonValue value;
  auto status = reader.take_value(value);
  if (status) status = reader.finish();
  if (!status) return tl::unexpected(std::move(status.error().message));
  return value;
}

std::optional<int64_t> as_int64(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::Int) return v.sint;
  if (v.kind == JsonValue::Kind::UInt && v.uint <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v.uint);
  }
  return std::nullopt;
}

}  // namespace zel_common::json
