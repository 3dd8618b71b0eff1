#include "libs/zel_common/src/config_json.h"

#include <array>
#include <cstdint>
#include <limits>

#include "libs/zel_common/src/json_writer.h"

namespace zel_common::config {

using json::json_error;
using json::JsonError;
using json::JsonErrorKind;
using json::JsonSource;
using json::JsonStatus;
using json::JsonTreeReader;
using json::JsonValue;
using json::ValueKind;
using json::write_json_bool;
using json::write_json_bytes;
using json::write_json_int;
using json::write_json_string;
using json::write_json_uint;

namespace {

// The caller keeps one flag per object, true at the start, and the comma goes before every key but
// the first. If id is left out, enc_id therefore starts the object without a stray comma.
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

// ---- lenient field values: anything not accepted gives the default ----

std::string text_or_default(const JsonValue& v) {
  return v.kind == JsonValue::Kind::String ? v.text : std::string();
}

bool bool_or_default(const JsonValue& v) {
  return v.kind == JsonValue::Kind::Bool && v.boolean;
}

int32_t i32_or_default(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::UInt && v.uint <= std::numeric_limits<int32_t>::max()) {
    return static_cast<int32_t>(v.uint);
  }
  if (v.kind == JsonValue::Kind::Int && v.sint >= std::numeric_limits<int32_t>::min()) {
    return static_cast<int32_t>(v.sint);
  }
  return 0;
}

bool byte_array(const JsonValue& v, Bytes& out) {
  if (v.kind != JsonValue::Kind::Array) return false;
  out.clear();
  out.reserve(v.items.size());
  for (const JsonValue& e : v.items) {
    if (e.kind != JsonValue::Kind::UInt || e.uint > 255) return false;
    out.push_back(static_cast<uint8_t>(e.uint));
  }
  return true;
}

KeyPair key_pair_or_default(const JsonValue& v) {
  KeyPair kp;
  if (v.kind != JsonValue::Kind::Array || v.items.size() != 2 ||
      !byte_array(v.items[0], kp.secret_key) || !byte_array(v.items[1], kp.public_key)) {
    return KeyPair{};
  }
  return kp;
}

std::map<std::string, bool, std::less<>> flags_or_default(const JsonValue& v) {
  std::map<std::string, bool, std::less<>> out;
  if (v.kind != JsonValue::Kind::Object) return out;
  for (size_t i = 0; i < v.items.size(); ++i) {
    if (v.items[i].kind != JsonValue::Kind::Bool) return {};
    out[v.keys[i]] = v.items[i].boolean;  // a repeated name keeps its later value
  }
  return out;
}

OptionMap options_or_default(const JsonValue& v) {
  OptionMap out;
  if (v.kind != JsonValue::Kind::Object) return out;
  for (size_t i = 0; i < v.items.size(); ++i) {
    if (v.items[i].kind != JsonValue::Kind::String) return {};
    out[v.keys[i]] = v.items[i].text;
  }
  return out;
}

// Reads an object (members by name, unknown ones skipped whatever their depth) or an array
// of field values in order. Each known value is buffered and handed to `set`.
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
      JsonValue value;
      QV_JSON_TRY(src.take_value(value));
      QV_JSON_TRY(set(idx, value));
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
      JsonValue value;
      QV_JSON_TRY(src.take_value(value));
      QV_JSON_TRY(set(i, value));
    }
  }
  return json_error(JsonErrorKind::Type, "invalid type, expected struct " + std::string(what));
}

tl::expected<Socks5Server, JsonError> socks5_record(JsonSource& src) {
  static constexpr std::array<std::string_view, 3> kNames = {"proxy", "username", "password"};
  Socks5Server s;
  QV_JSON_TRY(read_lenient_record(src, "Socks5Server", kNames,
                                  [&](size_t idx, const JsonValue& v) -> JsonStatus {
                                    std::string text = text_or_default(v);
                                    if (idx == 0) s.proxy = std::move(text);
                                    if (idx == 1) s.username = std::move(text);
                                    if (idx == 2) s.password = std::move(text);
                                    return {};
                                  }));
  return s;
}

// The "socks" member: null is none, an object or array a record, anything else fails.
JsonStatus socks_member(const JsonValue& v, std::optional<Socks5Server>& out) {
  if (v.kind == JsonValue::Kind::Null) {
    out.reset();
    return {};
  }
  if (v.kind != JsonValue::Kind::Object && v.kind != JsonValue::Kind::Array) {
    return json_error(JsonErrorKind::Type, "invalid type, expected struct Socks5Server");
  }
  JsonTreeReader tree(v);
  auto s = socks5_record(tree);
  if (!s) return tl::unexpected(std::move(s.error()));
  out = std::move(*s);
  return {};
}

}  // namespace

void serialize_config_json(std::string& out, const Config& c) {
  out.push_back('{');
  bool first = true;
  // An empty id is left out altogether. Reading the object back gives the same result, because an
  // absent id stays empty.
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
  // The nested object needs a flag of its own; sharing first, which is false by now, would put a
  // comma before its first key.
  bool first_flag = true;
  for (const auto& [name, flag] : c.keys_confirmed) {
    write_key(out, first_flag, name);
    write_json_bool(out, flag);
  }
  // Closes keys_confirmed and then the record itself.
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
  // The member is written even when no proxy is set, as null, which socks_member reads back as
  // none.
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
      read_lenient_record(src, "Config", kNames, [&](size_t idx, const JsonValue& v) -> JsonStatus {
        switch (idx) {
          case 0: c.id = text_or_default(v); break;
          case 1: c.enc_id = text_or_default(v); break;
          case 2: c.password = text_or_default(v); break;
          case 3: c.salt = text_or_default(v); break;
          case 4: c.key_pair = key_pair_or_default(v); break;
          case 5: c.key_confirmed = bool_or_default(v); break;
          case 6: c.keys_confirmed = flags_or_default(v); break;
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
                                  [&](size_t idx, const JsonValue& v) -> JsonStatus {
                                    switch (idx) {
                                      case 0: c.rendezvous_server = text_or_default(v); break;
                                      case 1: c.nat_type = i32_or_default(v); break;
                                      case 2: c.serial = i32_or_default(v); break;
                                      case 3: c.unlock_pin = text_or_default(v); break;
                                      case 4: c.trusted_devices = text_or_default(v); break;
                                      case 5: return socks_member(v, c.socks);
                                      case 6: c.options = options_or_default(v); break;
                                    }
                                    return {};
                                  }));
  return c;
}

tl::expected<std::optional<Socks5Server>, JsonError> socks5_server_from_json(JsonSource& src) {
  ValueKind kind;
  QV_JSON_TRY(src.peek(kind));
  // Null is a valid answer here and gives an empty optional, distinct from an error. This accepts
  // both forms that serialize_socks5_server_option writes.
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
  // Each next_item must come before the read of its element. The order is fixed, Config and then
  // Config2, and a failure in either drops both.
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
  // A third step is needed to see the end of the array. It also rejects a third element, so the
  // length must be exactly 2.
  QV_JSON_TRY(src.next_item(more));
  if (more) return json_error(JsonErrorKind::Length, "trailing element, expected a tuple of 2");
  return std::pair<Config, Config2>(std::move(*config), std::move(*config2));
}

}  // namespace zel_common::config
