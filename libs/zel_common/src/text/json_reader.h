// The one JSON reader of the service and its libraries: a pull reader over JSON text and a
// cursor over a buffered value, both behind one small interface so every record reader is
// written once and runs on either source; `parse` builds a whole tree for the few callers
// that want one.
//
// Why our own reader and not a Debian library: the message rules want a pull reader (read
// the tag, then choose how to read the content) that sees every member in text order,
// repeated ones included, tells "5" from "5.0" and checks integer ranges on the literal,
// fully validates members it skips however deep they nest, and still bounds the depth of
// what it reads or buffers. nlohmann-json's DOM folds repeated keys into one and its SAX
// interface pushes events, which would turn each of the many content types into a state
// machine; RapidJSON is likewise a push parser or a DOM, and its writer emits upper-case
// \u escapes; simdjson's on-demand reader pulls, but does not validate the values it skips
// and wants padded input. What we need is small: a strict RFC 8259 tokenizer, an iterative
// skipper and a depth-bounded buffer, a few hundred lines whose every rule we control.
//
// Thread: a reader is used by one thread at a time; it keeps no global state.
#pragma once

#include <tl/expected.hpp>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel_common::json {

enum class JsonErrorKind : uint8_t {
  InvalidUtf8,
  Syntax,
  Eof,
  TrailingCharacters,
  RecursionLimit,
  Type,    // a value of the wrong kind
  Value,   // a number out of range, an index too large, a bad character count
  Length,  // an array with too few or too many elements
  DuplicateField,
  MissingField,
  UnknownVariant,
};

// Why a text was refused. Never shown, logged or sent; tests look at `kind`.
struct JsonError {
  JsonErrorKind kind = JsonErrorKind::Syntax;
  std::string message;
};

using JsonStatus = tl::expected<void, JsonError>;

inline tl::unexpected<JsonError> json_error(JsonErrorKind kind, std::string message) {
  return tl::unexpected(JsonError{kind, std::move(message)});
}

// Propagates the error of a JsonStatus-like expression.
#define QV_JSON_TRY(expr)                                   \
  do {                                                      \
    if (auto qv_status_ = (expr); !qv_status_)              \
      return tl::unexpected(std::move(qv_status_.error())); \
  } while (false)

// The text reader's common steps are a few instructions each: left to the compiler's own
// judgement, many stay calls, which cost more than the step.
#define QV_JSON_INLINE [[gnu::always_inline]] inline

// Arrays and objects read or buffered may nest this deep by default, the outermost counted.
inline constexpr size_t kMaxJsonDepth = 127;
// The store's own JSON files (trusted devices, custom client) have always allowed deeper trees.
inline constexpr size_t kMaxTreeDepth = 256;

// A number token as written: a non-negative integer literal, a negative one, or anything
// with a fraction or an exponent (or an integer beyond the 64-bit ranges).
struct JsonNumber {
  enum class Kind : uint8_t { UInt, Int, Float };
  Kind kind = Kind::UInt;
  uint64_t uint = 0;  // Kind::UInt
  int64_t sint = 0;   // Kind::Int; "-0" is Int 0
};

// A value parsed into memory before its type is known. Objects keep their members in text
// order, a repeated key giving a further member. Depth is bounded by the reader's limit.
struct JsonValue {
  enum class Kind : uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t uint = 0;
  int64_t sint = 0;
  std::string text;               // String: the decoded text; a number: its literal
  std::vector<JsonValue> items;   // array elements, or object member values
  std::vector<std::string> keys;  // object member names, parallel to items

  bool is_string() const { return kind == Kind::String; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
};

enum class ValueKind : uint8_t { Null, Bool, Number, String, Array, Object };

// What a pass over an array found: its element count, and the length of its text from the
// opening bracket to the closing one.
struct ArrayExtent {
  size_t items = 0;
  size_t text_bytes = 0;
};

// A pull source of JSON values. After next_item or next_key reports another element the
// caller must consume exactly one value (read_*, begin_*, skip_value or take_value).
class JsonSource {
 public:
  virtual ~JsonSource() = default;
  // True when reading from a value held because its tag came after it.
  virtual bool buffered() const = 0;
  virtual JsonStatus peek(ValueKind& kind) = 0;
  virtual JsonStatus read_null() = 0;
  virtual JsonStatus read_bool(bool& out) = 0;
  virtual JsonStatus read_number(JsonNumber& out) = 0;
  virtual JsonStatus read_string(std::string& out) = 0;
  virtual JsonStatus begin_array() = 0;
  virtual JsonStatus next_item(bool& more) = 0;
  virtual JsonStatus begin_object() = 0;
  virtual JsonStatus next_key(bool& more, std::string& key) = 0;
  // Passes over one value of any depth.
  virtual JsonStatus skip_value() = 0;
  // Passes over one value, failing past the nesting limit as take_value does: for a value
  // that is read, but whose content is of no use.
  virtual JsonStatus pass_value() = 0;
  // Buffers one value; fails past the nesting limit.
  virtual JsonStatus take_value(JsonValue& out) = 0;
  // As read_string and next_key, without a copy where the source can avoid one: the result
  // views the source's own text, or `scratch` when it had to be decoded. Valid until the
  // next call on the source, or the next use of `scratch`.
  virtual JsonStatus read_string_view(std::string_view& out, std::string& scratch);
  virtual JsonStatus next_key_view(bool& more, std::string_view& key, std::string& scratch);
  // The extent of the array at the read position, found without reading it and without
  // moving, so that a reader can take the room for its elements at once; nullopt when the
  // source cannot tell, or the value there is no array that scans.
  virtual std::optional<ArrayExtent> array_extent();
};

// Pull reader over JSON text. A string that is not UTF-8 fails the read (InvalidUtf8), and
// any other byte past ASCII is a syntax error, so a text read to its end is valid UTF-8 and
// the caller need not check it first; a refused text may still have broken bytes further on.
// The common steps are defined here, so that a caller holding the concrete type (the IPC
// decoder) gets them inlined; what they meet off the plain path goes to the .cpp.
class JsonTextReader final : public JsonSource {
 public:
  // `held`: the text is a value held because its tag came after it (see take_text).
  explicit JsonTextReader(std::string_view text, size_t max_depth = kMaxJsonDepth,
                          bool held = false)
      : text_(text), max_depth_(max_depth), held_(held) {}

  bool buffered() const override { return held_; }

  QV_JSON_INLINE JsonStatus peek(ValueKind& kind) override {
    const uint8_t k = kStartKinds[static_cast<unsigned char>(next_char())];
    if (k != kNoValue) {
      kind = static_cast<ValueKind>(k);
      return {};
    }
    kind = ValueKind::Null;  // not read on failure; keeps every caller's value defined
    return peek_error();
  }

  QV_JSON_INLINE JsonStatus read_null() override {
    skip_blanks();
    if (at_word("null")) return {};
    return read_null_slow();
  }

  QV_JSON_INLINE JsonStatus read_bool(bool& out) override {
    skip_blanks();
    if (at_word("true")) {
      out = true;
      return {};
    }
    if (at_word("false")) {
      out = false;
      return {};
    }
    return read_bool_slow(out);
  }

  JsonStatus read_number(JsonNumber& out) override;

  QV_JSON_INLINE JsonStatus read_string(std::string& out) override {
    std::string_view plain;
    if (at_plain_string(plain)) {
      // Cheaper than assign, which allows for overlap.
      out.clear();
      out.append(plain.data(), plain.size());
      return {};
    }
    return read_string_slow(out);
  }

  QV_JSON_INLINE JsonStatus read_string_view(std::string_view& out, std::string& scratch) override {
    if (at_plain_string(out)) return {};
    QV_JSON_TRY(read_string_slow(scratch));
    out = scratch;
    return {};
  }

  QV_JSON_INLINE JsonStatus begin_array() override { return open('[', ValueKind::Array); }
  // Counted by a validating pass over the array's text.
  std::optional<ArrayExtent> array_extent() override;

  QV_JSON_INLINE JsonStatus next_item(bool& more) override {
    const char c = next_char();
    if (pos_ < text_.size()) {
      // "[1,]" never closes here: after the comma the caller reads an element, which fails.
      if (c == ']') {
        ++pos_;
        first_.pop_back();
        more = false;
        return {};
      }
      if (first_.back() != 0) {
        first_.back() = 0;
        more = true;
        return {};
      }
      if (c == ',') {
        ++pos_;
        more = true;
        return {};
      }
    }
    return next_item_error();
  }

  QV_JSON_INLINE JsonStatus begin_object() override { return open('{', ValueKind::Object); }

  QV_JSON_INLINE JsonStatus next_key(bool& more, std::string& key) override {
    std::string_view view;
    QV_JSON_TRY(next_key_view(more, view, key));
    if (more && view.data() != key.data()) key.assign(view);
    return {};
  }

  QV_JSON_INLINE JsonStatus next_key_view(bool& more, std::string_view& key, std::string& scratch) override {
    const char c = next_char();
    if (pos_ >= text_.size()) return object_eof();
    if (first_.back() != 0) {
      first_.back() = 0;
      if (c == '}') return close_object(more);
    } else if (c == '}') {
      return close_object(more);
    } else if (c == ',') {
      ++pos_;
    } else {
      return next_key_error();
    }
    QV_JSON_TRY(read_key(key, scratch));
    more = true;
    return {};
  }

  JsonStatus skip_value() override;
  JsonStatus pass_value() override;
  JsonStatus take_value(JsonValue& out) override;

  // Passes over one value as pass_value does and hands out its text and the nesting still
  // allowed inside it, so that it can be read again, as a held value, once its type is
  // known: a checked span of the text instead of a tree many times its size.
  JsonStatus take_text(std::string_view& out, size_t& depth_left);

  // Succeeds when only blanks are left.
  QV_JSON_INLINE JsonStatus finish() {
    skip_blanks();
    if (pos_ != text_.size()) return trailing_error();
    return {};
  }

 private:
  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // The kind of value each byte starts, kNoValue where none starts.
  static constexpr uint8_t kNoValue = 0xff;
  static constexpr std::array<uint8_t, 256> kStartKinds = [] {
    std::array<uint8_t, 256> t{};
    t.fill(kNoValue);
    t['{'] = static_cast<uint8_t>(ValueKind::Object);
    t['['] = static_cast<uint8_t>(ValueKind::Array);
    t['"'] = static_cast<uint8_t>(ValueKind::String);
    t['t'] = t['f'] = static_cast<uint8_t>(ValueKind::Bool);
    t['n'] = static_cast<uint8_t>(ValueKind::Null);
    t['-'] = static_cast<uint8_t>(ValueKind::Number);
    for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = static_cast<uint8_t>(ValueKind::Number);
    return t;
  }();

  QV_JSON_INLINE void skip_blanks() { next_char(); }

  // Passes over blanks and gives the byte at the read position, NUL at the end of the text:
  // no token starts with NUL, so a caller that sees one takes its slow path, which tells
  // the end of the text from a NUL byte. Compact text, the common case, has no blanks at
  // all: a bounds check and one compare.
  QV_JSON_INLINE char next_char() {
    for (; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      if (static_cast<unsigned char>(c) > ' ' || !is_blank(c)) return c;
    }
    return '\0';
  }

  // Passes over `word` when the text goes on with it.
  QV_JSON_INLINE bool at_word(std::string_view word) {
    if (text_.size() - pos_ < word.size() ||
        std::memcmp(text_.data() + pos_, word.data(), word.size()) != 0)
      return false;
    pos_ += word.size();
    return true;
  }

  // Index of the first quote, backslash, control character or byte past ASCII at or after
  // `i`, or the text's size: where a run of string text that needs neither decoding nor a
  // UTF-8 check ends. Eight bytes at a time, as most strings of a message are short names.
  QV_JSON_INLINE size_t plain_end(size_t i) const {
    const char* p = text_.data();
    const size_t n = text_.size();
    if constexpr (std::endian::native == std::endian::little) {
      constexpr uint64_t kOnes = 0x0101010101010101ull;
      constexpr uint64_t kHighs = 0x8080808080808080ull;
      for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        const uint64_t quote = w ^ (kOnes * '"');
        const uint64_t slash = w ^ (kOnes * '\\');
        // A byte's high bit is set where it is zero (or below 0x20); bits above the
        // lowest such byte may be false, so only the lowest is used.
        const uint64_t hit = (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                              ((w - kOnes * 0x20) & ~w) | w) &
                             kHighs;
        if (hit != 0) return i + (static_cast<size_t>(std::countr_zero(hit)) >> 3);
      }
    }
    for (; i < n; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
    }
    return n;
  }

  // A string without escapes at the read position: passed over, its content in `out`.
  QV_JSON_INLINE bool at_plain_string(std::string_view& out) {
    if (next_char() != '"') return false;
    const size_t end = plain_end(pos_ + 1);
    if (end >= text_.size() || text_[end] != '"') return false;
    out = std::string_view(text_.data() + pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    return true;
  }

  QV_JSON_INLINE JsonStatus open(char bracket, ValueKind kind) {
    if (next_char() == bracket && first_.size() < max_depth_) {
      ++pos_;
      first_.push_back(1);
      return {};
    }
    return open_slow(kind);
  }

  QV_JSON_INLINE JsonStatus close_object(bool& more) {
    ++pos_;
    first_.pop_back();
    more = false;
    return {};
  }

  QV_JSON_INLINE JsonStatus read_key(std::string_view& key, std::string& scratch) {
    if (!at_plain_string(key)) {
      QV_JSON_TRY(read_key_slow(&scratch));
      key = scratch;
      return {};
    }
    if (next_char() == ':') {
      ++pos_;
      return {};
    }
    return colon_error();
  }

  // The steps off the plain path, and the errors.
  JsonStatus peek_error() const;
  JsonStatus read_null_slow();
  JsonStatus read_bool_slow(bool& out);
  JsonStatus read_string_slow(std::string& out);
  JsonStatus open_slow(ValueKind kind);
  JsonStatus next_item_error() const;
  JsonStatus next_key_error() const;
  JsonStatus object_eof() const;
  JsonStatus colon_error() const;
  JsonStatus trailing_error() const;

  JsonStatus skip_value_limited(bool limited);
  JsonStatus scan_string(std::string* out);
  // From inside a string, past its opening quote.
  JsonStatus scan_string_rest(std::string* out);
  void reserve_string_rest(std::string& out);
  JsonStatus scan_number(JsonNumber* out);
  JsonStatus scan_literal(std::string_view word);
  // The key at the read position and its colon; `key` null to only check the key.
  JsonStatus read_key_slow(std::string* key);
  JsonStatus take_value_at(JsonValue& out);

  std::string_view text_;
  size_t max_depth_;
  bool held_ = false;
  size_t pos_ = 0;
  // Per open container: no element read yet. The first levels are kept inline, so that
  // reading a message allocates nothing for its nesting.
  class OpenFlags {
   public:
    size_t size() const { return size_; }
    QV_JSON_INLINE void push_back(uint8_t v) {
      if (size_ < kInline) {
        inline_[size_] = v;
      } else {
        more_.push_back(v);
      }
      ++size_;
    }
    QV_JSON_INLINE void pop_back() {
      --size_;
      if (size_ >= kInline) more_.pop_back();
    }
    QV_JSON_INLINE uint8_t& back() { return size_ <= kInline ? inline_[size_ - 1] : more_.back(); }

   private:
    static constexpr size_t kInline = 32;
    uint8_t inline_[kInline];
    std::vector<uint8_t> more_;
    size_t size_ = 0;
  };
  OpenFlags first_;
};

// Cursor over a buffered value.
class JsonTreeReader final : public JsonSource {
 public:
  explicit JsonTreeReader(const JsonValue& root) : current_(&root) {}

  bool buffered() const override { return true; }
  JsonStatus peek(ValueKind& kind) override;
  JsonStatus read_null() override;
  JsonStatus read_bool(bool& out) override;
  JsonStatus read_number(JsonNumber& out) override;
  JsonStatus read_string(std::string& out) override;
  JsonStatus begin_array() override;
  JsonStatus next_item(bool& more) override;
  JsonStatus begin_object() override;
  JsonStatus next_key(bool& more, std::string& key) override;
  JsonStatus skip_value() override;
  JsonStatus pass_value() override;
  JsonStatus take_value(JsonValue& out) override;
  JsonStatus read_string_view(std::string_view& out, std::string& scratch) override;
  JsonStatus next_key_view(bool& more, std::string_view& key, std::string& scratch) override;

 private:
  struct Frame {
    const JsonValue* node;
    size_t next;
  };
  JsonStatus take_current(const JsonValue*& out);

  const JsonValue* current_;
  std::vector<Frame> stack_;
};

ValueKind value_kind(const JsonValue& value);

// Parses one whole JSON text into a tree: white space may surround the value, anything else
// after it fails, as do invalid UTF-8, lone surrogate escapes and nesting beyond `max_depth`.
tl::expected<JsonValue, std::string> parse(std::string_view text,
                                           size_t max_depth = kMaxTreeDepth);

// The value of an integer literal (no fraction, no exponent) within the signed 64-bit range.
std::optional<int64_t> as_int64(const JsonValue& v);

}  // namespace zel_common::json
