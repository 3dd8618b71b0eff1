/*
 * Turns a JSON text into a tree of values by recursive descent, and reads integers back out of
 * number literals. One cursor moves forward over the text: each step starts at its token's first
 * byte and leaves the cursor just past its last. A failing step records a short message and
 * returns false, every caller passes that false straight up, and the entry point turns it into the
 * error result. Blanks are skipped between tokens by the containers and the entry point, not by
 * the value step itself.
 */
#include "libs/zel_common/src/json_value.h"

#include <charconv>

#include "libs/zel_common/src/utf8.h"

namespace zel_common::json {

namespace {

// Holds the cursor and the first error for one text. It views the text without copying it, so the
// text must outlive the parse.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  tl::expected<Value, std::string> run() {
    Value v;
    // Blanks go first because value() expects a token at the cursor. An empty or blank text then
    // fails there with "unexpected end".
    skip_ws();
    if (!value(v, 0)) return tl::unexpected(error_);
    skip_ws();
    if (pos_ != s_.size()) return tl::unexpected(std::string("trailing characters"));
    return v;
  }

 private:
  // Returns false so that a step can record its error and give up in one statement.
  bool fail(const char* what) {
    error_ = what;
    return false;
  }

  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    // substr shortens its result at the end of the text, so a cut-off word such as "tru" compares
    // unequal instead of reading past the end.
    if (s_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    return true;
  }

  bool value(Value& v, int depth) {
    // The root is at depth 0 and each container adds one, so a number inside 256 arrays still
    // parses and one inside 257 fails. This bounds the recursion through array() and object().
    if (depth > kMaxDepth) return fail("nesting too deep");
    if (pos_ >= s_.size()) return fail("unexpected end");
    char c = s_[pos_];
    switch (c) {
      case 'n': v.kind = Value::Kind::Null; return literal("null");
      case 't':
        v.kind = Value::Kind::Bool;
        v.boolean = true;
        return literal("true");
      case 'f':
        v.kind = Value::Kind::Bool;
        v.boolean = false;
        return literal("false");
      case '"': v.kind = Value::Kind::String; return string(v.text);
      case '[': return array(v, depth);
      case '{': return object(v, depth);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(v);
        return fail("unexpected character");
    }
  }

  // Passes over a run of digits and reports whether there was at least one, which is what refuses
  // "1." and "1e".
  bool digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool number(Value& v) {
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    // A leading zero stands alone: for "01" the token ends after "0", and the "1" left over fails
    // in whatever reads next.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return fail("invalid number");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return fail("invalid number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return fail("invalid number");
    }
    v.kind = Value::Kind::Number;
    // The literal is kept instead of a converted number, so no precision is lost and as_int64 can
    // tell "5" from "5.0".
    v.text = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  bool hex4(uint32_t& out) {
    // The cursor never passes the end of the text, so this subtraction cannot wrap.
    if (s_.size() - pos_ < 4) return fail("invalid escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return fail("invalid escape");
    }
    return true;
  }

  // Plain bytes are copied in runs: run_start marks the first byte not yet in the output, and a
  // run is flushed at an escape or at the closing quote.
  bool string(std::string& out) {
    ++pos_;  // opening quote
    size_t run_start = pos_;
    for (;;) {
      if (pos_ >= s_.size()) return fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out.append(s_.substr(run_start, pos_ - run_start));
        ++pos_;
        break;
      }
      if (c < 0x20) return fail("control character in string");
      if (c != '\\') {
        ++pos_;
        continue;
      }
      out.append(s_.substr(run_start, pos_ - run_start));
      ++pos_;
      if (pos_ >= s_.size()) return fail("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          // A low half may only follow a high one; met first, it has no code point of its own.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (s_.substr(pos_, 2) != "\\u") return fail("lone surrogate");
            pos_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
      // The next run starts after the whole escape, so its source bytes are not copied as well.
      run_start = pos_;
    }
    // Raw bytes were copied as they stand; the decoded text must be UTF-8 as a whole.
    if (!zel_common::is_valid_utf8(out)) return fail("invalid UTF-8");
    return true;
  }

  bool array(Value& v, int depth) {
    v.kind = Value::Kind::Array;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      Value item;
      // After a comma an element must follow: in "[1,]" value() meets the bracket and fails.
      if (!value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      skip_ws();
      if (pos_ >= s_.size()) return fail("unterminated array");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return fail("expected , or ]");
    }
  }

  bool object(Value& v, int depth) {
    v.kind = Value::Kind::Object;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected member name");
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected :");
      ++pos_;
      skip_ws();
      Value item;
      if (!value(item, depth + 1)) return false;
      // Name and value are added together, only once the value has parsed, which keeps the two
      // lists parallel. A repeated name adds a further member.
      v.keys.push_back(std::move(key));
      v.items.push_back(std::move(item));
      skip_ws();
      if (pos_ >= s_.size()) return fail("unterminated object");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return fail("expected , or }");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

tl::expected<Value, std::string> parse(std::string_view text) {
  return Parser(text).run();
}

std::optional<int64_t> as_int64(const Value& v) {
  if (v.kind != Value::Kind::Number) return std::nullopt;
  // Goes by how the number is written, not by its value: "5.0" and "1e3" give nothing although
  // both are whole.
  if (v.text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  int64_t out = 0;
  const char* end = v.text.data() + v.text.size();
  auto [ptr, ec] = std::from_chars(v.text.data(), end, out);
  // A literal beyond 64 bits, such as 9223372036854775808, sets ec and gives nothing; "-0" gives
  // 0.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return out;
}

}  // namespace zel_common::json
