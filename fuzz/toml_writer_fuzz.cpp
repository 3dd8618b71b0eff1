// Cuts arbitrary bytes into keys and strings, writes them as a configuration file and reads
// the text back: whatever the writer accepts must parse, and give back every key and value.
// A value written from pieces must come out as the whole value does.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "libs/zel_common/src/config/config_file.h"
#include "libs/zel_common/src/config/toml_writer.h"
#include "libs/zel_common/src/text/utf8.h"

namespace {

using zel_common::is_valid_utf8;
using zel_common::config::TomlWriter;

std::vector<std::string> pieces(std::string_view data) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= data.size(); ++i) {
    if (i == data.size() || data[i] == '\x1e') {
      out.emplace_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = pieces(std::string_view(reinterpret_cast<const char*>(data), size));
  // A value given in small pieces of whole characters is written as the whole value is.
  for (const auto& v : parts) {
    TomlWriter whole;
    whole.string("k", v);
    TomlWriter cut;
    cut.string_in_pieces("k", [&](const TomlWriter::PieceSink& sink) {
      std::string_view rest = v;
      while (!rest.empty()) {
        size_t n = zel_common::utf8_prefix_length(rest, 3);
        if (n == 0) n = zel_common::utf8_prefix_length(rest, 4);
        if (n == 0) n = 1;  // not UTF-8: the writer refuses it either way
        sink(rest.substr(0, n));
        rest.remove_prefix(n);
      }
    });
    if (cut.text() != whole.text() || cut.error().has_value() != whole.error().has_value()) {
      std::abort();
    }
  }
  // Pairs of (key, value) at the top level, then the same pairs in a table and as an array.
  TomlWriter w;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    w.string(parts[i], parts[i + 1]);
    pairs.emplace_back(parts[i], parts[i + 1]);
  }
  std::vector<std::string> values;
  for (const auto& [k, v] : pairs) values.push_back(v);
  w.table("t");
  w.string_array("values", values);
  if (w.error()) {
    // Refused only for what TOML cannot hold.
    bool bad = false;
    std::vector<std::string> seen;
    for (const auto& [k, v] : pairs) {
      bad = bad || !is_valid_utf8(k) || !is_valid_utf8(v) || k == "t";
      for (const auto& s : seen) bad = bad || s == k;
      seen.push_back(k);
    }
    if (!bad) std::abort();
    return 0;
  }
  toml::table t;
  try {
    t = toml::parse(w.text());
  } catch (const toml::parse_error&) {
    std::abort();
  }
  for (const auto& [k, v] : pairs) {
    const auto got = t[k].value_exact<std::string>();
    if (!got || *got != v) std::abort();
  }
  const auto* arr = t["t"]["values"].as_array();
  if (!arr || arr->size() != values.size()) std::abort();
  for (size_t i = 0; i < values.size(); ++i) {
    if ((*arr)[i].value_exact<std::string>() != values[i]) std::abort();
  }
  return 0;
}
