// Writes the configuration files' TOML text: keys in the order they are given, strings as
// literal strings where TOML allows it, arrays of several elements one element per line.
// toml++'s own writer does not serve: its tables are sorted by key, so a record's field
// order (plain values first, then its sub-tables, in declaration order) would be lost, and
// it lays out arrays and strings its own way.
// One writer builds one document on one thread; it has no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel_common::config {

class TomlWriter {
 public:
  void string(std::string_view key, std::string_view value);
  // A string value too large to hold twice: `pieces` is called twice with a sink, first to
  // choose the value's form and then to write it, and the value is written as string()
  // writes the whole text.
  // REQUIRES: both calls give the same pieces, each made of whole UTF-8 characters.
  using PieceSink = std::function<void(std::string_view)>;
  void string_in_pieces(std::string_view key, const std::function<void(const PieceSink&)>& pieces);
  void integer(std::string_view key, int64_t value);
  void boolean(std::string_view key, bool value);
  void string_array(std::string_view key, const std::vector<std::string>& values);
  void integer_array(std::string_view key, const std::vector<int64_t>& values);
  void integer_array_array(std::string_view key, const std::vector<std::vector<int64_t>>& values);
  // Starts a "[name]" section; later keys belong to it.
  void table(std::string_view name);

  const std::string& text() const { return text_; }
  // The text, moved out; the writer is done with it.
  std::string take_text() { return std::move(text_); }
  // The first reason the text is not valid TOML (a key or string that is not UTF-8, a key
  // or table named twice); nullopt when the text is sound.
  const std::optional<std::string>& error() const { return error_; }

 private:
  void key(std::string_view name);
  void fail(std::string message);

  std::string text_;
  std::optional<std::string> error_;
  std::set<std::string, std::less<>> keys_;      // keys of the current table
  std::set<std::string, std::less<>> top_keys_;  // plain keys before the first table
  std::set<std::string, std::less<>> tables_;    // table names used so far
};

// A TOML key: bare when it is made of ASCII letters, digits, "-" and "_", quoted otherwise.
std::string toml_key(std::string_view key);
// A TOML string value: literal ('...', or '''...''' with a quote or line feed) where
// allowed, else a basic string with escapes. REQUIRES: value is valid UTF-8.
std::string toml_string(std::string_view value);

}  // namespace zel_common::config
