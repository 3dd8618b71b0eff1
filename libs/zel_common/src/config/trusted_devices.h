// The trusted-device list: its compact JSON form, the 90-day expiry, the 1 MiB size limit
// and the process-wide cache TRUSTED_DEVICES over the protected text held in Config2.
// Lock order: Config (held by a permanent-password change), then Config2, then the cache.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "libs/zel_common/src/config/config.h"
#include "libs/zel_common/src/config/config_records.h"

namespace zel_common::config {

using TrustedDeviceList = std::vector<TrustedDevice>;

inline constexpr int64_t kTrustedDeviceExpiryMs = 7776000000;  // 90 days
inline constexpr size_t kTrustedDevicesMaxBytes = 1048576;

// Compact JSON: an array of objects with "hwid" (byte numbers), "time", "id", "name",
// "platform", in this order.
std::string encode_trusted_devices(const TrustedDeviceList& list);
// Accepts the object and the five-element array form of each entry, and "hwid" as an
// array of bytes or a string; any fault fails the whole list.
tl::expected<TrustedDeviceList, std::string> decode_trusted_devices(std::string_view text);

// True when the entry is more than 90 days older than now_ms (clock before the epoch: 0).
// Compares against now minus the period, so a `time` near the top of the range cannot
// overflow.
bool trusted_device_expired(int64_t time_ms, int64_t now_ms);
// Drops expired entries, keeping the order of the rest; returns how many were dropped.
size_t drop_expired(TrustedDeviceList& list, int64_t now_ms);

// The cache TRUSTED_DEVICES over one store. It remembers the stored text it was decoded
// from and decodes again when Config2 holds another text (a synced record), so a later
// remove never writes an old list over a newer one. Any thread.
class TrustedDevices {
 public:
  explicit TrustedDevices(ConfigStore& store) : store_(store) {}

  // Drops expired entries and stores the rest in Config2 on every call; a list whose JSON
  // is over 1 MiB is refused with an error log, changing nothing.
  void set_trusted_devices(TrustedDeviceList list);
  TrustedDeviceList get_trusted_devices();
  // Empty text when the list cannot be encoded.
  std::string get_trusted_devices_json();
  void remove_trusted_devices(const std::vector<Bytes>& hwids);
  void clear_trusted_devices() { set_trusted_devices({}); }

  static TrustedDevices& global();

 private:
  int64_t now_ms() const;

  ConfigStore& store_;
  mutable std::shared_mutex mutex_;  // guards the three fields below
  TrustedDeviceList list_;
  bool loaded_ = false;
  std::string source_;  // Config2.trusted_devices that list_ stands for
};

// The process-wide cache over ConfigStore::global().
void set_trusted_devices(TrustedDeviceList list);
TrustedDeviceList get_trusted_devices();
std::string get_trusted_devices_json();
void remove_trusted_devices(const std::vector<Bytes>& hwids);
void clear_trusted_devices();

}  // namespace zel_common::config
