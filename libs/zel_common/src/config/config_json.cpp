#include "libs/zel_common/src/config/config_json.h"

#include <array>
#include <cstdint>
#include <limits>

#include "libs/zel_common/src/text/json_writer.h"

namespace zel_common::config {

using json::json_error;
using json::JsonError;
using json::JsonErrorKind;
using json::JsonNumber;
using json::JsonSource;
using json::JsonStatus;
using json::ValueKind;
using json::write_json_bool;
using json::write_json_bytes;
using json::write_json_int;
using json::write_json_string;
using json::write_json_uint;

namespace {

void write_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  write_json_string(out, key);
  out.push_back(':');
}

void write_socks5_server(std::string& out, const Socks5Server& s) {
  out += "{\"proxy\":";
  write_json_string(out, s.proxy);
  out += ",\"username\":";
  write_json_string(out, s.username);
  out += ",\"password\":";
  write_json_string(out, s.password);
  out.push_back('}');
}

// ---- lenient field values, read straight from the source: a value of another shape is
// passed over (checked as a taken value would be) and gives the default ----

JsonStatus text_or_default(JsonSource& src, std::string& out) {
  ValueKind kind;
  QV_JSON_TRY(src.peek(kind));
  out.clear();
  if (kind == ValueKind::String) return src.read_string(out);
  return src.pass_value();
}

JsonStatus bool_or_default(JsonSource& src, bool& out) {
  ValueKind kind;
  QV_JSON_TRY(src.peek(kind));
  out = false;
  if (kind == ValueKind::Bool) return src.read_bool(out);
  return src.pass_value();
}

JsonStatus i32_or_default(JsonSource& src, int32_t& out) {
  ValueKind kind;
  QV_JSON_TRY(src.peek(kind));
  out = 0;
  if (kind != ValueKind::Number) return src.pass_value();
  JsonNumber n;
  QV_JSON_TRY(src.read_number(n));
  if (n.kind == JsonNumber::Kind::UInt && n.uint <= std::numeric_limits<int32_t>::max()) {
    out = static_cast<int32_t>(n.uint);
  } else if (n.kind == JsonNumber::Kind::Int && n.sint >= std::numeric_limits<int32_t>::min()) {
    out = static_cast<int32_t>(n.sint);
  }
  return {};
}

// An array of integers 0 to 255; `ok` false (and the rest passed over) at the first other.
JsonStatus byte_array(JsonSource& src, Bytes& out, bool& ok) {
  ValueKind kind;
  QV_JSON_TRY(src.peek(kind));
  out.clear();
  ok = kind == ValueKind::Array;
  if (!ok) return src.pass_value();
  QV_JSON_TRY(src.begin_array());
  bool more = false;
  while (true) {
    QV_JSON_TRY(src.next_item(more));
    if (!more) return {};
    if (ok) QV_JSON_TRY(src.peek(kind));
    if (!ok || kind != ValueKind::Number) {
      ok = false;
      QV_JSON_TRY(src.pass_value());
      continue;
    }
    JsonNumber n;
    QV_JSON_TRY(src.read_number(n));
    ok = n.kind == JsonNumber::Kind::UInt && n.uint <= 255;
    if (ok) out.push_back(static_cast<uint8_t>(n.uint));
  }
}

JsonStatus key_pair_or_default(JsonSource& src, KeyPair& out) {
  ValueKind kind;
  QV_JSON_TRY(src.peek(kind));
  out = KeyPair{};
  if (kind != ValueKind::Array) return src.pass_value();
  QV_JSON_TRY(src.begin_array());
  KeyPair kp;
  bool ok = true;
  size_t count = 0;
  bool more = false;
  while (true) {
    QV_JSON_TRY(src.next_item(more));
    if (!more) break;
    if (ok && count < 2) {
      bool element_ok = false;
      QV_JSON_TRY(byte_array(src, count == 0 ? kp.secret_key : kp.public_key, element_ok));
      ok = element_ok;
    } else {
      QV_JSON_TRY(src.pass_value());
    }
    ++count;
  }
  if (ok && count == 2) out = std::move(kp);
  return {};
}

// An object whose values are all of the kind `want`, read by `read`; otherwise empty.
template <typename Map, typename Read>
JsonStatus map_or_default(JsonSource& src, ValueKind want, Map& out, Read&& read) {
  ValueKind kind;
  QV_JSON_TRY(src.peek(kind));
  out.clear();
  if (kind != ValueKind::Object) return src.pass_value();
  QV_JSON_TRY(src.begin_object());
  bool ok = true;
  bool more = false;
  std::string key;
  while (true) {
    QV_JSON_TRY(src.next_key(more, key));
    if (!more) break;
    if (ok) QV_JSON_TRY(src.peek(kind));
    if (!ok || kind != want) {
      ok = false;
      QV_JSON_TRY(src.pass_value());
      continue;
    }
    QV_JSON_TRY(read(out[key]));  // a repeated name keeps its later value
  }
  if (!ok) out.clear();
  return {};
}

JsonStatus flags_or_default(JsonSource& src, std::map<std::string, bool, std::less<>>& out) {
  return map_or_default(src, ValueKind::Bool, out, [&](bool& v) { return src.read_bool(v); });
}

JsonStatus options_or_default(JsonSource& src, OptionMap& out) {
  return map_or_default(src, ValueKind::String, out,
                        [&](std::string& v) { return src.read_string(v); });
}

// Reads an object (members by name, unknown ones skipped whatever their depth) or an array
// of field values in order. `set` reads each known value from the source.
template <size_t N, typename Set>
JsonStatus read_lenient_record(JsonSource& src, std::string_view what,
                               const std::array<std::string_view, N>& names, Set&& set) {
  ValueKind kind;
  QV_JSON_TRY(src.peek(kind));
  bool more = false;
  if (kind == ValueKind::Object) {
    QV_JSON_TRY(src.begin_object());
    std::array<bool, N> seen{};
    std::string key;
    while (true) {
      QV_JSON_TRY(src.next_key(more, key));
      if (!more) return {};
      size_t idx = N;
      for (size_t i = 0; i < N; ++i) {
        if (names[i] == key) idx = i;
      }
      if (idx == N) {
        QV_JSON_TRY(src.skip_value());
        continue;
      }
      if (seen[idx]) {
        return json_error(JsonErrorKind::DuplicateField,
                          "duplicate field `" + std::string(names[idx]) + "`");
      }
      seen[idx] = true;
      QV_JSON_TRY(set(idx, src));
    }
  }
  if (kind == ValueKind::Array) {
    QV_JSON_TRY(src.begin_array());
    for (size_t i = 0;; ++i) {
      QV_JSON_TRY(src.next_item(more));
      if (!more) return {};
      if (i == N) {
        return json_error(JsonErrorKind::Length, "invalid length, expected struct " +
                                                     std::string(what) + " with " +
                                                     std::to_string(N) + " elements");
      }
      QV_JSON_TRY(set(i, src));
    }
  }
  return json_error(JsonErrorKind::Type, "invalid type, expected struct " + std::string(what));
}

tl::expected<Socks5Server, JsonError> socks5_record(JsonSource& src) {
  static constexpr std::array<std::string_view, 3> kNames = {"proxy", "username", "password"};
  Socks5Server s;
  std::string* fields[] = {&s.proxy, &s.username, &s.password};
  QV_JSON_TRY(read_lenient_record(src, "Socks5Server", kNames,
                                  [&](size_t idx, JsonSource& value) -> JsonStatus {
                                    return text_or_default(value, *fields[idx]);
                                  }));
  return s;
}

// The "socks" member: null is none, an object or array a record, anything else fails.
JsonStatus socks_member(JsonSource& src, std::optional<Socks5Server>& out) {
  ValueKind kind;
  QV_JSON_TRY(src.peek(kind));
  if (kind == ValueKind::Null) {
    out.reset();
    return src.read_null();
  }
  if (kind != ValueKind::Object && kind != ValueKind::Array) {
    return json_error(JsonErrorKind::Type, "invalid type, expected struct Socks5Server");
  }
  auto s = socks5_record(src);
  if (!s) return tl::unexpected(std::move(s.error()));
  out = std::move(*s);
  return {};
}

}  // namespace

void serialize_config_json(std::string& out, const Config& c) {
  out.push_back('{');
  bool first = true;
  if (!c.id.empty()) {
    write_key(out, first, "id");
    write_json_string(out, c.id);
  }
  write_key(out, first, "enc_id");
  write_json_string(out, c.enc_id);
  write_key(out, first, "password");
  write_json_string(out, c.password);
  write_key(out, first, "salt");
  write_json_string(out, c.salt);
  write_key(out, first, "key_pair");
  out.push_back('[');
  write_json_bytes(out, c.key_pair.secret_key);
  out.push_back(',');
  write_json_bytes(out, c.key_pair.public_key);
  out.push_back(']');
  write_key(out, first, "key_confirmed");
  write_json_bool(out, c.key_confirmed);
  write_key(out, first, "keys_confirmed");
  out.push_back('{');
  bool first_flag = true;
  for (const auto& [name, flag] : c.keys_confirmed) {
    write_key(out, first_flag, name);
    write_json_bool(out, flag);
  }
  out += "}}";
}

void serialize_config2_json(std::string& out, const Config2& c) {
  out += "{\"rendezvous_server\":";
  write_json_string(out, c.rendezvous_server);
  out += ",\"nat_type\":";
  write_json_int(out, c.nat_type);
  out += ",\"serial\":";
  write_json_int(out, c.serial);
  out += ",\"unlock_pin\":";
  write_json_string(out, c.unlock_pin);
  out += ",\"trusted_devices\":";
  write_json_string(out, c.trusted_devices);
  out += ",\"socks\":";
  serialize_socks5_server_option(out, c.socks);
  out += ",\"options\":{";
  bool first = true;
  for (const auto& [key, value] : c.options) {
    write_key(out, first, key);
    write_json_string(out, value);
  }
  out += "}}";
}

void serialize_socks5_server_option(std::string& out, const std::optional<Socks5Server>& socks) {
  if (socks) {
    write_socks5_server(out, *socks);
  } else {
    out += "null";
  }
}

tl::expected<Config, JsonError> config_from_json(JsonSource& src) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "id", "enc_id", "password", "salt", "key_pair", "key_confirmed", "keys_confirmed"};
  Config c;
  QV_JSON_TRY(
      read_lenient_record(src, "Config", kNames, [&](size_t idx, JsonSource& v) -> JsonStatus {
        switch (idx) {
          case 0: return text_or_default(v, c.id);
          case 1: return text_or_default(v, c.enc_id);
          case 2: return text_or_default(v, c.password);
          case 3: return text_or_default(v, c.salt);
          case 4: return key_pair_or_default(v, c.key_pair);
          case 5: return bool_or_default(v, c.key_confirmed);
          case 6: return flags_or_default(v, c.keys_confirmed);
        }
        return {};
      }));
  return c;
}

tl::expected<Config2, JsonError> config2_from_json(JsonSource& src) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "rendezvous_server", "nat_type", "serial", "unlock_pin",
      "trusted_devices",   "socks",    "options"};
  Config2 c;
  QV_JSON_TRY(read_lenient_record(src, "Config2", kNames,
                                  [&](size_t idx, JsonSource& v) -> JsonStatus {
                                    switch (idx) {
                                      case 0: return text_or_default(v, c.rendezvous_server);
                                      case 1: return i32_or_default(v, c.nat_type);
                                      case 2: return i32_or_default(v, c.serial);
                                      case 3: return text_or_default(v, c.unlock_pin);
                                      case 4: return text_or_default(v, c.trusted_devices);
                                      case 5: return socks_member(v, c.socks);
                                      case 6: return options_or_default(v, c.options);
                                    }
                                    return {};
                                  }));
  return c;
}

tl::expected<std::optional<Socks5Server>, JsonError> socks5_server_from_json(JsonSource& src) {
  ValueKind kind;
  QV_JSON_TRY(src.peek(kind));
  if (kind == ValueKind::Null) {
    QV_JSON_TRY(src.read_null());
    return std::optional<Socks5Server>();
  }
  if (kind != ValueKind::Object && kind != ValueKind::Array) {
    return json_error(JsonErrorKind::Type, "invalid type, expected struct Socks5Server");
  }
  auto s = socks5_record(src);
  if (!s) return tl::unexpected(std::move(s.error()));
  return std::optional<Socks5Server>(std::move(*s));
}

tl::expected<std::pair<Config, Config2>, JsonError> sync_config_from_json(JsonSource& src) {
  ValueKind kind;
  QV_JSON_TRY(src.peek(kind));
  if (kind != ValueKind::Array) {
    return json_error(JsonErrorKind::Type, "invalid type, expected a tuple of 2 elements");
  }
  QV_JSON_TRY(src.begin_array());
  bool more = false;
  QV_JSON_TRY(src.next_item(more));
  if (!more) return json_error(JsonErrorKind::Length, "invalid length 0, expected a tuple of 2");
  auto config = config_from_json(src);
  if (!config) return tl::unexpected(std::move(config.error()));
  QV_JSON_TRY(src.next_item(more));
  if (!more) return json_error(JsonErrorKind::Length, "invalid length 1, expected a tuple of 2");
  auto config2 = config2_from_json(src);
  if (!config2) return tl::unexpected(std::move(config2.error()));
  QV_JSON_TRY(src.next_item(more));
  if (more) return json_error(JsonErrorKind::Length, "trailing element, expected a tuple of 2");
  return std::pair<Config, Config2>(std::move(*config), std::move(*config2));
}

}  // namespace zel_common::config
