/*
 * Builds TOML text by appending, one key or table at a time, and picks for each string the
 * plainest quoting that can hold it. Each value method first calls key(), which checks the name
 * and writes "name = ", then appends the value and a line feed. Problems do not stop the writing:
 * the first one is remembered and the text goes on growing, so a caller has to look at error()
 * before using text().
 */
#include "libs/zel_common/src/toml_writer.h"

#include <fmt/format.h>

#include "libs/zel_common/src/utf8.h"

namespace zel_common::config {

namespace {

bool is_bare_key(std::string_view key) {
  // TOML allows an empty key only in quotes, so toml_key writes it as ''.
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
    // As a signed char, a UTF-8 byte from 0x80 up would be negative and pass for a control
    // character below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t') continue;
    if (c == '\n' && allow_newline) continue;
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::string basic_string(std::string_view text) {
  std::string out = "\"";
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
  out += '"';
  return out;
}

// Two or more values go on lines of their own, each with a trailing comma, which TOML permits in
// arrays. The closing bracket is not indented, even when the array is an element of another one.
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
  // Keys have no multi-line form, so one with a single quote or a line feed goes straight to the
  // escaped form.
  if (key.find('\'') == std::string_view::npos && !has_forbidden_control(key, false)) {
    return fmt::format("'{}'", key);
  }
  return basic_string(key);
}

std::string toml_string(std::string_view value) {
  const bool quote = value.find('\'') != std::string_view::npos;
  const bool newline = value.find('\n') != std::string_view::npos;
  if (!quote && !newline) {
    if (!has_forbidden_control(value, false)) return fmt::format("'{}'", value);
    return basic_string(value);
  }
  // The multi-line literal form cannot hold three quotes in a row, nor a quote right
  // before its closing delimiter; a line feed right after the opening one is dropped by
  // readers, so one is written there whenever the text has lines.
  if (value.find("'''") == std::string_view::npos && !value.ends_with('\'') &&
      !value.starts_with('\'') && !has_forbidden_control(value, true)) {
    // "it's" becomes '''it's''' on one line. For a text with line feeds the extra one in front is
    // the one readers drop; without it, a value that begins with a line feed would lose it.
    return fmt::format("'''{}{}'''", newline ? "\n" : "", value);
  }
  return basic_string(value);
}

void TomlWriter::fail(std::string message) {
  // Later problems are often consequences of the first, so only that one is kept.
  if (!error_) error_ = std::move(message);
}

void TomlWriter::key(std::string_view name) {
  if (!is_valid_utf8(name)) fail("a key is not valid UTF-8");
  // The name is recorded even when it was refused above, and it is written in either case. The "?"
  // keeps invalid bytes out of the message.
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
    // toml_string requires valid UTF-8, so an invalid value is replaced before the call. If the
    // key was invalid too, key() has already recorded its error and the message above is
    // discarded.
    value = "";
  }
  text_ += toml_string(value);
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
  // Gives an invalid element an empty string in its place, so the array keeps its length and
  // toml_string its precondition.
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
  // The outer array follows the same rule as the inner ones: {{1, 2}} opens as "[[" with 1 and 2
  // on their own lines and ends in "]]".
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
  // While no table name is stored, keys_ holds the top-level keys. They are set aside because a
  // table may not share a name with one of them.
  if (tables_.empty()) top_keys_ = std::move(keys_);
  if (top_keys_.contains(name) || !tables_.insert(std::string(name)).second) {
    fail(fmt::format("duplicate key {}", toml_key(shown)));
  }
  // Each table has its own key space, so a name used in one section may return in the next.
  keys_.clear();
  if (!text_.empty()) text_ += '\n';
  // The name is treated as a single key, not a path: "a.b" is written as ['a.b'] and does not nest
  // b under a.
  text_ += fmt::format("[{}]\n", toml_key(name));
}

}  // namespace zel_common::config
