// Small services the IPC message handler calls for single messages: the effective user's
// name, the public-key fingerprint, the switch-sides record, the video-connection count
// the local options with the punch-hole defaults, and the end-of-process request to the
// application object.
// Any thread; each process-wide value has its own lock, held only for one insert or count.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/option_reader.h"
#include "src/platform/platform.h"

namespace libquorvane::common {

// Domain of the makers' public rendezvous service: servers under it keep the punch-hole
// options on by default.
inline constexpr std::string_view kPublicServiceDomain = "quorvane.com";

// Name of the effective user, "unknown" when the user database has no usable name.
std::string get_active_username(const platform::Platform& platform = platform::default_platform());

// Lower-case hex of the key in groups of four digits, separated by single blanks.
std::string pk_fingerprint(const std::vector<uint8_t>& public_key);

using Uuid = std::array<uint8_t, 16>;
// A random (version 4) UUID and its 36-character lower-case hyphenated form.
Uuid new_uuid_v4();
std::string uuid_to_string(const Uuid& uuid);

struct SwitchSidesRequest {
  std::chrono::steady_clock::time_point time;
  Uuid uuid;
};
// Records (or replaces) the switch-sides request of a peer.
void record_switch_sides_uuid(std::string_view peer_id, const Uuid& uuid);
std::optional<SwitchSidesRequest> find_switch_sides_request(std::string_view peer_id);

struct ConnectionRecord {
  uint8_t kind = 0;  // 0: video connection
};
struct ConnectionList {
  std::mutex mutex;
  std::vector<ConnectionRecord> records;
};
// The service adds no record, so the list stays empty.
ConnectionList& active_connection_list();
// Records of kind 0, counted under the list's lock.
uint64_t video_connection_count();

// The local option; "enable-udp-punch" and "enable-ipv6-punch" read "N" when unset unless the
// rendezvous server is under kPublicServiceDomain.
std::string get_local_option_with_defaults(std::string_view key,
                                           const OptionReader& reader = store_option_reader());
std::string get_local_option_owned(std::string_view key);
void set_local_option_owned(std::string_view key, std::string_view value);

// Asks the application object to terminate (the last step of Close before the exit).
void terminate_app(const platform::Platform& platform = platform::default_platform());

}  // namespace libquorvane::common
