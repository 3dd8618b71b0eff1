#include "libs/zel_common/src/config/trusted_devices.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "libs/zel_common/src/config/password_security.h"
#include "libs/zel_common/src/logger.h"
#include "libs/zel_common/src/text/json_reader.h"
#include "libs/zel_common/src/text/json_writer.h"

namespace zel_common::config {

namespace {

constexpr const char* kTarget = "zel_common::config";

using json::write_json_string;

bool read_hwid(const json::JsonValue& v, Bytes& out) {
  if (v.is_string()) {
    out.assign(v.text.begin(), v.text.end());
    return true;
  }
  if (!v.is_array()) return false;
  out.clear();
  for (const json::JsonValue& item : v.items) {
    auto n = json::as_int64(item);
    if (!n || *n < 0 || *n > 255) return false;
    out.push_back(static_cast<uint8_t>(*n));
  }
  return true;
}

bool read_text(const json::JsonValue& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.text;
  return true;
}

// The five fields in order, from either entry form.
bool read_fields(const json::JsonValue* const fields[5], TrustedDevice& d) {
  if (!read_hwid(*fields[0], d.hwid)) return false;
  auto time = json::as_int64(*fields[1]);
  if (!time) return false;
  d.time = *time;
  return read_text(*fields[2], d.id) && read_text(*fields[3], d.name) &&
         read_text(*fields[4], d.platform);
}

tl::expected<TrustedDevice, std::string> trusted_device_from_json(const json::JsonValue& v) {
  static constexpr std::string_view kNames[5] = {"hwid", "time", "id", "name", "platform"};
  const json::JsonValue* fields[5] = {};
  if (v.is_array()) {
    if (v.items.size() != 5) return tl::unexpected(std::string("entry array needs 5 values"));
    for (size_t i = 0; i < 5; ++i) fields[i] = &v.items[i];
  } else if (v.is_object()) {
    for (size_t m = 0; m < v.keys.size(); ++m) {
      auto it = std::find(std::begin(kNames), std::end(kNames), v.keys[m]);
      if (it == std::end(kNames)) continue;
      size_t i = static_cast<size_t>(it - std::begin(kNames));
      if (fields[i]) return tl::unexpected(fmt::format("duplicate field {}", v.keys[m]));
      fields[i] = &v.items[m];
    }
    for (size_t i = 0; i < 5; ++i) {
      if (!fields[i]) return tl::unexpected(fmt::format("missing field {}", kNames[i]));
    }
  } else {
    return tl::unexpected(std::string("entry is neither object nor array"));
  }
  TrustedDevice d;
  if (!read_fields(fields, d)) return tl::unexpected(std::string("invalid field value"));
  return d;
}

}  // namespace

std::string encode_trusted_devices(const TrustedDeviceList& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    const TrustedDevice& d = list[i];
    if (i) out += ',';
    out += "{\"hwid\":[";
    for (size_t b = 0; b < d.hwid.size(); ++b) {
      if (b) out += ',';
      out += std::to_string(d.hwid[b]);
    }
    out += "],\"time\":";
    out += std::to_string(d.time);
    out += ",\"id\":";
    write_json_string(out, d.id);
    out += ",\"name\":";
    write_json_string(out, d.name);
    out += ",\"platform\":";
    write_json_string(out, d.platform);
    out += '}';
  }
  out += ']';
  return out;
}

tl::expected<TrustedDeviceList, std::string> decode_trusted_devices(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return tl::unexpected(doc.error());
  if (!doc->is_array()) return tl::unexpected(std::string("not an array"));
  TrustedDeviceList list;
  list.reserve(doc->items.size());
  for (const json::JsonValue& item : doc->items) {
    auto d = trusted_device_from_json(item);
    if (!d) return tl::unexpected(d.error());
    list.push_back(std::move(*d));
  }
  return list;
}

bool trusted_device_expired(int64_t time_ms, int64_t now_ms) {
  // now_ms >= 0, so now_ms - period cannot underflow; time_ms + period could overflow.
  if (now_ms < 0) now_ms = 0;
  return time_ms < now_ms - kTrustedDeviceExpiryMs;
}

size_t drop_expired(TrustedDeviceList& list, int64_t now_ms) {
  size_t before = list.size();
  std::erase_if(list,
                [&](const TrustedDevice& d) { return trusted_device_expired(d.time, now_ms); });
  return before - list.size();
}

int64_t TrustedDevices::now_ms() const {
  auto since = store_.env().now().time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

void TrustedDevices::set_trusted_devices(TrustedDeviceList list) {
  drop_expired(list, now_ms());
  std::string text = encode_trusted_devices(list);
  if (text.size() > kTrustedDevicesMaxBytes) {
    LOG_ERROR(kTarget, "Trusted devices too large: {}", text.size());
    return;
  }
  std::string protected_text =
      password_security::protect_text(text, kTrustedDevicesMaxBytes, store_.key_source());
  store_.modify_config2([&](Config2& c) {
    c.trusted_devices = protected_text;
    std::unique_lock lock(mutex_);
    list_ = std::move(list);
    loaded_ = true;
    source_ = protected_text;
    return true;  // stored on every call
  });
}

TrustedDeviceList TrustedDevices::get_trusted_devices() {
  std::string stored;
  store_.read_config2([&](const Config2& c) { stored = c.trusted_devices; });
  {
    std::shared_lock lock(mutex_);
    if (loaded_ && source_ == stored) return list_;
  }
  auto opened = password_security::unprotect_text(stored, store_.key_source());
  if (!opened.was_protected) return {};
  TrustedDeviceList list = decode_trusted_devices(opened.value).value_or(TrustedDeviceList{});
  if (drop_expired(list, now_ms()) > 0) {
    // Stores the remaining list and fills the cache with it.
    set_trusted_devices(list);
    return list;
  }
  std::unique_lock lock(mutex_);
  list_ = list;
  loaded_ = true;
  source_ = std::move(stored);
  return list;
}

std::string TrustedDevices::get_trusted_devices_json() {
  return encode_trusted_devices(get_trusted_devices());
}

void TrustedDevices::remove_trusted_devices(const std::vector<Bytes>& hwids) {
  TrustedDeviceList list = get_trusted_devices();
  std::erase_if(list, [&](const TrustedDevice& d) {
    return std::find(hwids.begin(), hwids.end(), d.hwid) != hwids.end();
  });
  set_trusted_devices(std::move(list));
}

TrustedDevices& TrustedDevices::global() {
  static TrustedDevices instance(ConfigStore::global());
  return instance;
}

void set_trusted_devices(TrustedDeviceList list) {
  TrustedDevices::global().set_trusted_devices(std::move(list));
}
TrustedDeviceList get_trusted_devices() {
  return TrustedDevices::global().get_trusted_devices();
}
std::string get_trusted_devices_json() {
  return TrustedDevices::global().get_trusted_devices_json();
}
void remove_trusted_devices(const std::vector<Bytes>& hwids) {
  TrustedDevices::global().remove_trusted_devices(hwids);
}
void clear_trusted_devices() {
  TrustedDevices::global().clear_trusted_devices();
}

}  // namespace zel_common::config
