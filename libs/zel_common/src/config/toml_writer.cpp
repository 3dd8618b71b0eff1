#include "libs/zel_common/src/config/toml_writer.h"

#include <fmt/format.h>

#include "libs/zel_common/src/text/utf8.h"

namespace zel_common::config {

namespace {

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Control characters that no literal string may hold (tab is allowed; line feed only in the
// multi-line form).
bool has_forbidden_control(std::string_view text, bool allow_newline) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t') continue;
    if (c == '\n' && allow_newline) continue;
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The body of a basic string: escapes for quotes, backslashes and control characters.
void append_basic_escaped(std::string& out, std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
}

// Chooses, from a text seen piece by piece, the string form that toml_string gives it, and
// writes it piece by piece: a large text then needs no copy of its own beside the document.
class StringForm {
 public:
  void scan(std::string_view piece) {
    if (piece.empty()) return;
    if (total_ == 0) starts_quote_ = piece.front() == '\'';
    ends_quote_ = piece.back() == '\'';
    total_ += piece.size();
    for (const char ch : piece) {
      const auto c = static_cast<unsigned char>(ch);
      // Most bytes need nothing but ending a run of quotes.
      if (c >= 0x20 && c != '\'' && c != '"' && c != '\\' && c != 0x7F) {
        quote_run_ = 0;
        continue;
      }
      quote_run_ = c == '\'' ? quote_run_ + 1 : 0;
      switch (c) {
        case '\'':
          quote_ = true;
          if (quote_run_ == 3) triple_ = true;
          break;
        case '"':
        case '\\':
        case '\t': ++basic_extra_; break;
        case '\n':
          newline_ = true;
          ++basic_extra_;
          break;
        case '\b':
        case '\f':
        case '\r':
          control_ = true;
          ++basic_extra_;
          break;
        default:
          control_ = true;  // neither literal form may hold it
          basic_extra_ += 5;
      }
    }
  }

  // The value's size, delimiters included.
  size_t size() const {
    switch (form()) {
      case Form::Literal: return total_ + 2;
      case Form::MultiLineLiteral: return total_ + 6 + (newline_ ? 1 : 0);
      case Form::Basic: break;
    }
    return total_ + basic_extra_ + 2;
  }

  void begin(std::string& out) const {
    switch (form()) {
      case Form::Literal: out += '\''; break;
      // A line feed right after the opening delimiter is dropped by readers, so one is
      // written there whenever the text has lines.
      case Form::MultiLineLiteral: out += newline_ ? "'''\n" : "'''"; break;
      case Form::Basic: out += '"'; break;
    }
  }

  void write(std::string& out, std::string_view piece) const {
    if (form() == Form::Basic) {
      append_basic_escaped(out, piece);
    } else {
      out.append(piece);
    }
  }

  void end(std::string& out) const {
    switch (form()) {
      case Form::Literal: out += '\''; break;
      case Form::MultiLineLiteral: out += "'''"; break;
      case Form::Basic: out += '"'; break;
    }
  }

 private:
  enum class Form { Literal, MultiLineLiteral, Basic };

  Form form() const {
    if (!quote_ && !newline_) return control_ ? Form::Basic : Form::Literal;
    // The multi-line literal form cannot hold three quotes in a row, nor a quote right
    // before its closing delimiter (nor, as written, right after its opening one).
    if (!triple_ && !starts_quote_ && !ends_quote_ && !control_) return Form::MultiLineLiteral;
    return Form::Basic;
  }

  size_t total_ = 0;
  size_t basic_extra_ = 0;  // bytes the basic form's escapes add
  int quote_run_ = 0;
  bool quote_ = false;
  bool triple_ = false;
  bool starts_quote_ = false;
  bool ends_quote_ = false;
  bool newline_ = false;
  bool control_ = false;  // a control character other than tab and line feed
};

std::string basic_string(std::string_view text) {
  std::string out = "\"";
  append_basic_escaped(out, text);
  out += '"';
  return out;
}

std::string integer_array_text(const std::vector<int64_t>& values) {
  if (values.size() <= 1) {
    return values.empty() ? "[]" : fmt::format("[{}]", values[0]);
  }
  std::string out = "[\n";
  for (const int64_t v : values) out += fmt::format("    {},\n", v);
  out += "]";
  return out;
}

}  // namespace

std::string toml_key(std::string_view key) {
  if (is_bare_key(key)) return std::string(key);
  if (key.find('\'') == std::string_view::npos && !has_forbidden_control(key, false)) {
    return fmt::format("'{}'", key);
  }
  return basic_string(key);
}

std::string toml_string(std::string_view value) {
  StringForm form;
  form.scan(value);
  std::string out;
  out.reserve(form.size());
  form.begin(out);
  form.write(out, value);
  form.end(out);
  return out;
}

void TomlWriter::fail(std::string message) {
  if (!error_) error_ = std::move(message);
}

void TomlWriter::key(std::string_view name) {
  if (!is_valid_utf8(name)) fail("a key is not valid UTF-8");
  if (!keys_.insert(std::string(name)).second) {
    fail(fmt::format("duplicate key {}", toml_key(is_valid_utf8(name) ? name : "?")));
  }
  text_ += toml_key(name);
  text_ += " = ";
}

void TomlWriter::string(std::string_view key_name, std::string_view value) {
  key(key_name);
  if (!is_valid_utf8(value)) {
    fail(fmt::format("the value of {} is not valid UTF-8", toml_key(key_name)));
    value = "";
  }
  text_ += toml_string(value);
  text_ += '\n';
}

void TomlWriter::string_in_pieces(std::string_view key_name,
                                  const std::function<void(const PieceSink&)>& pieces) {
  key(key_name);
  StringForm form;
  bool valid = true;
  pieces([&](std::string_view piece) {
    if (valid && !is_valid_utf8(piece)) valid = false;
    if (valid) form.scan(piece);
  });
  if (!valid) {
    fail(fmt::format("the value of {} is not valid UTF-8", toml_key(key_name)));
    text_ += "''\n";
    return;
  }
  text_.reserve(text_.size() + form.size() + 1);
  form.begin(text_);
  pieces([&](std::string_view piece) { form.write(text_, piece); });
  form.end(text_);
  text_ += '\n';
}

void TomlWriter::integer(std::string_view key_name, int64_t value) {
  key(key_name);
  text_ += fmt::format("{}\n", value);
}

void TomlWriter::boolean(std::string_view key_name, bool value) {
  key(key_name);
  text_ += value ? "true\n" : "false\n";
}

void TomlWriter::string_array(std::string_view key_name, const std::vector<std::string>& values) {
  key(key_name);
  auto element = [&](const std::string& v) {
    if (is_valid_utf8(v)) return toml_string(v);
    fail(fmt::format("an element of {} is not valid UTF-8", toml_key(key_name)));
    return toml_string("");
  };
  if (values.size() <= 1) {
    text_ += values.empty() ? std::string("[]") : fmt::format("[{}]", element(values[0]));
  } else {
    text_ += "[\n";
    for (const auto& v : values) text_ += fmt::format("    {},\n", element(v));
    text_ += "]";
  }
  text_ += '\n';
}

void TomlWriter::integer_array(std::string_view key_name, const std::vector<int64_t>& values) {
  key(key_name);
  text_ += integer_array_text(values);
  text_ += '\n';
}

void TomlWriter::integer_array_array(std::string_view key_name,
                                     const std::vector<std::vector<int64_t>>& values) {
  key(key_name);
  if (values.size() <= 1) {
    text_ +=
        values.empty() ? std::string("[]") : fmt::format("[{}]", integer_array_text(values[0]));
  } else {
    text_ += "[\n";
    for (const auto& v : values) text_ += fmt::format("    {},\n", integer_array_text(v));
    text_ += "]";
  }
  text_ += '\n';
}

void TomlWriter::table(std::string_view name) {
  const std::string_view shown = is_valid_utf8(name) ? name : "?";
  if (!is_valid_utf8(name)) fail("a table name is not valid UTF-8");
  if (tables_.empty()) top_keys_ = std::move(keys_);
  if (top_keys_.contains(name) || !tables_.insert(std::string(name)).second) {
    fail(fmt::format("duplicate key {}", toml_key(shown)));
  }
  keys_.clear();
  if (!text_.empty()) text_ += '\n';
  text_ += fmt::format("[{}]\n", toml_key(name));
}

}  // namespace zel_common::config
