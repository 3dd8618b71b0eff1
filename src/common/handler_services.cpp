#include "src/common/handler_services.h"

#include <sodium.h>

#include "libs/zel_common/src/config/config_paths.h"
#include "libs/zel_common/src/config/options.h"
#include "libs/zel_common/src/text/utf8.h"

namespace libquorvane::common {

std::string get_active_username(const platform::Platform& platform) {
  auto name = platform.effective_user_name();
  if (!name) return "unknown";
  while (!name->empty() && name->back() == '\0') name->pop_back();
  // Trailing NULs are gone by now, so a name made only of NULs counts as empty.
  if (name->empty() || !zel_common::is_valid_utf8(*name)) return "unknown";
  return *name;
}

std::string pk_fingerprint(const std::vector<uint8_t>& public_key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(public_key.size() * 2 + public_key.size() / 2);
  size_t pos = 0;
  for (uint8_t byte : public_key) {
    for (char digit : {kHex[byte >> 4], kHex[byte & 0x0F]}) {
      // The blank goes in before a digit that starts a new group, so none trails: bytes 12 34 ab
      // give "1234 ab".
      if (pos > 0 && pos % 4 == 0) out.push_back(' ');
      out.push_back(digit);
      ++pos;
    }
  }
  return out;
}

Uuid new_uuid_v4() {
  Uuid uuid;
  randombytes_buf(uuid.data(), uuid.size());
  // The high bits of two bytes carry version and variant, the rest stays random: ab becomes 4b
  // here, and e7 becomes a7 in byte 8.
  uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3F) | 0x80);
  return uuid;
}

std::string uuid_to_string(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    // Dashes before these bytes give the 8-4-4-4-12 digit grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[uuid[i] >> 4]);
    out.push_back(kHex[uuid[i] & 0x0F]);
  }
  return out;
}

namespace {
struct SwitchSidesRequests {
  std::mutex mutex;
  std::map<std::string, SwitchSidesRequest, std::less<>> requests;
};

SwitchSidesRequests& SWITCH_SIDES_REQUESTS() {
  static SwitchSidesRequests value;
  return value;
}
}  // namespace

void record_switch_sides_uuid(std::string_view peer_id, const Uuid& uuid) {
  const auto now = std::chrono::steady_clock::now();
  auto& map = SWITCH_SIDES_REQUESTS();
  std::lock_guard lock(map.mutex);
  map.requests.insert_or_assign(std::string(peer_id), SwitchSidesRequest{now, uuid});
}

std::optional<SwitchSidesRequest> find_switch_sides_request(std::string_view peer_id) {
  auto& map = SWITCH_SIDES_REQUESTS();
  std::lock_guard lock(map.mutex);
  auto it = map.requests.find(peer_id);
  if (it == map.requests.end()) return std::nullopt;
  // Returns a copy, since another thread may replace the entry once the lock is released.
  return it->second;
}

ConnectionList& active_connection_list() {
  static ConnectionList list;
  return list;
}

uint64_t video_connection_count() {
  auto& list = active_connection_list();
  std::lock_guard lock(list.mutex);
  uint64_t count = 0;
  for (const auto& record : list.records) {
    if (record.kind == 0) ++count;
  }
  return count;
}

std::string get_local_option_with_defaults(std::string_view key, const OptionReader& reader) {
  std::string value = reader.local_option(key);
  if ((key == "enable-udp-punch" || key == "enable-ipv6-punch") && value.empty()) {
    // Only an unset option gets here; a stored value is returned as it is, whichever server is in
    // use.
    if (reader.rendezvous_server().find(kPublicServiceDomain) == std::string::npos) return "N";
  }
  return value;
}

std::string get_local_option_owned(std::string_view key) {
  return get_local_option_with_defaults(key);
}

void set_local_option_owned(std::string_view key, std::string_view value) {
  zel_common::config::local_set_option(std::string(key), std::string(value));
}

void terminate_app(const platform::Platform& platform) {
  platform.terminate_app();
}

}  // namespace libquorvane::common
