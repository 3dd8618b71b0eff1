// The STUN Binding exchange (RFC 5389) as plain bytes: the request we send and the reader of
// what a server sends back. Our own and small on purpose: the probe needs the Binding method
// and four attributes, nothing of TURN, ICE or credentials, and a reader this size can be
// checked line by line for what it does with datagrams that anyone may send to the probe's
// socket. Pure functions; any thread.
//
// Wire form: a 20-byte header (type, body length, magic cookie 0x2112A442, 12-byte transaction
// id) and attributes of type, length and value, each padded to a multiple of 4 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace libquorvane::common {

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr size_t kStunHeaderSize = 20;

inline constexpr uint16_t kStunBindingRequest = 0x0001;
inline constexpr uint16_t kStunBindingSuccess = 0x0101;
inline constexpr uint16_t kStunBindingError = 0x0111;

inline constexpr uint16_t kStunAttrMappedAddress = 0x0001;
inline constexpr uint16_t kStunAttrMessageIntegrity = 0x0008;
inline constexpr uint16_t kStunAttrErrorCode = 0x0009;
inline constexpr uint16_t kStunAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kStunAttrSoftware = 0x8022;
inline constexpr uint16_t kStunAttrFingerprint = 0x8028;

using StunTransactionId = std::array<uint8_t, 12>;

// An IP address and port as carried in the address attributes.
struct StunAddress {
  enum class Family : uint8_t { V4 = 1, V6 = 2 };
  Family family = Family::V4;
  std::array<uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  uint16_t port = 0;

  bool is_v6() const { return family == Family::V6; }
  // "192.0.2.1:3478" or "[2001:db8::1]:3478" (RFC 5952 text).
  std::string to_string() const;
  bool operator==(const StunAddress&) const = default;
};

struct StunErrorCode {
  uint16_t code = 0;  // class * 100 + number
  std::string reason;
  bool operator==(const StunErrorCode&) const = default;
};

struct StunMessage {
  uint16_t type = 0;
  StunTransactionId transaction_id{};
  std::optional<StunAddress> mapped_address;
  std::optional<StunAddress> xor_mapped_address;
  std::optional<StunErrorCode> error_code;
  std::optional<std::string> software;
  // Comprehension-required attributes (type below 0x8000) this reader does not know.
  std::vector<uint16_t> unknown_required;
  bool fingerprint = false;  // a FINGERPRINT attribute was present and matched
  bool operator==(const StunMessage&) const = default;

  // XOR-MAPPED-ADDRESS when present, else MAPPED-ADDRESS.
  std::optional<StunAddress> reflexive_address() const;
};

// Writes the header and, in this order, MAPPED-ADDRESS, XOR-MAPPED-ADDRESS, ERROR-CODE and
// SOFTWARE for the fields that are set, then FINGERPRINT when `fingerprint` is true.
// `unknown_required` is not written. REQUIRES: the software text under 764 bytes and the
// reason under 764 bytes (the attribute limit of RFC 5389).
std::vector<uint8_t> encode_stun_message(const StunMessage& message);

// A Binding request with a SOFTWARE attribute and FINGERPRINT.
std::vector<uint8_t> encode_binding_request(const StunTransactionId& id,
                                            std::string_view software);

// Reads one datagram. Fails on a short or misaligned message, a body length that disagrees
// with the datagram, a missing magic cookie, an attribute running past the end, a malformed
// address or error attribute, or a FINGERPRINT that does not match or is not last. For
// repeated attributes the first one counts; attributes after MESSAGE-INTEGRITY other than
// FINGERPRINT are skipped.
tl::expected<StunMessage, std::string> decode_stun_message(std::span<const uint8_t> datagram);

// The CRC-32 of RFC 5389's FINGERPRINT (ISO 3309), before the XOR with 0x5354554E.
uint32_t stun_crc32(std::span<const uint8_t> bytes);

}  // namespace libquorvane::common
