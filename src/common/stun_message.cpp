#include "src/common/stun_message.h"

#include <arpa/inet.h>

#include <cassert>

namespace libquorvane::common {

namespace {

constexpr uint32_t kFingerprintXor = 0x5354554E;
// Keeps SOFTWARE and reasons within the RFC limit; only the writer's checks read it.
[[maybe_unused]] constexpr size_t kMaxAttributeValue = 763;

uint16_t read_u16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
uint32_t read_u32(std::span<const uint8_t> b, size_t at) {
  // Each byte is widened first: as a plain int, one of 0x80 or more shifted by 24 would reach the
  // sign bit.
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         uint32_t{b[at + 3]};
}
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  put_u16(out, static_cast<uint16_t>(v >> 16));
  put_u16(out, static_cast<uint16_t>(v));
}
void set_u16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}

// The 16 bytes an XOR address is masked with: the cookie, then the transaction id.
std::array<uint8_t, 16> xor_mask(const StunTransactionId& id) {
  std::array<uint8_t, 16> mask{};
  // The shifts 24, 16, 8 and 0 yield 0x21, 0x12, 0xA4 and 0x42, the cookie in network order.
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(kStunMagicCookie >> (24 - 8 * i));
  std::copy(id.begin(), id.end(), mask.begin() + 4);
  return mask;
}

// The length field holds the size without padding. Padding goes by the size of the whole output,
// which works because the header is 20 bytes and each attribute ends on a multiple of 4. A 5-byte
// value gets length 5 and three zero bytes, 12 bytes in all.
void put_attribute(std::vector<uint8_t>& out, uint16_t type, std::span<const uint8_t> value) {
  assert(value.size() <= 0xFFFF);
  put_u16(out, type);
  put_u16(out, static_cast<uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4 != 0) out.push_back(0);
}

std::vector<uint8_t> address_value(const StunAddress& a, bool masked, const StunTransactionId& id) {
  const auto mask = xor_mask(id);
  const size_t len = a.is_v6() ? 16 : 4;
  std::vector<uint8_t> v{0, static_cast<uint8_t>(a.family)};
  // The port is masked with the upper half of the cookie: 3478 (0x0D96) ^ 0x2112 gives 0x2C84.
  const uint16_t port = masked ? static_cast<uint16_t>(a.port ^ (kStunMagicCookie >> 16)) : a.port;
  put_u16(v, port);
  // An IPv4 address uses just the cookie part of the mask; the transaction id enters only for
  // IPv6.
  for (size_t i = 0; i < len; ++i) v.push_back(masked ? a.ip[i] ^ mask[i] : a.ip[i]);
  return v;
}

tl::expected<StunAddress, std::string> read_address(std::span<const uint8_t> v, bool masked,
                                                    const StunTransactionId& id) {
  if (v.size() < 4) return tl::unexpected(std::string("address attribute too short"));
  StunAddress a;
  size_t len = 0;
  if (v[1] == 1) {
    a.family = StunAddress::Family::V4;
    len = 4;
  } else if (v[1] == 2) {
    a.family = StunAddress::Family::V6;
    len = 16;
  } else {
    return tl::unexpected(std::string("unknown address family"));
  }
  // Exactly 8 bytes for IPv4 or 20 for IPv6; the loop below indexes `v` on the strength of this.
  if (v.size() != 4 + len) return tl::unexpected(std::string("address attribute of wrong length"));
  const auto mask = xor_mask(id);
  a.port = read_u16(v, 2);
  if (masked) a.port = static_cast<uint16_t>(a.port ^ (kStunMagicCookie >> 16));
  // XOR undoes itself, so the writer's mask restores the address. For IPv4 the other 12 bytes stay
  // zero, which keeps the defaulted comparison meaningful.
  for (size_t i = 0; i < len; ++i) a.ip[i] = masked ? v[4 + i] ^ mask[i] : v[4 + i];
  return a;
}

}  // namespace

std::string StunAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(is_v6() ? AF_INET6 : AF_INET, ip.data(), text, sizeof text);
  return is_v6() ? "[" + std::string(text) + "]:" + std::to_string(port)
                 : std::string(text) + ":" + std::to_string(port);
}

std::optional<StunAddress> StunMessage::reflexive_address() const {
  // The masked form is preferred because some NATs rewrite addresses they recognise inside a
  // payload.
  return xor_mapped_address ? xor_mapped_address : mapped_address;
}

uint32_t stun_crc32(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::vector<uint8_t> encode_stun_message(const StunMessage& m) {
  std::vector<uint8_t> out;
  out.reserve(128);
  put_u16(out, m.type);
  put_u16(out, 0);  // body length, set below
  put_u32(out, kStunMagicCookie);
  out.insert(out.end(), m.transaction_id.begin(), m.transaction_id.end());
  if (m.mapped_address) {
    put_attribute(out, kStunAttrMappedAddress, address_value(*m.mapped_address, false, m.transaction_id));
  }
  if (m.xor_mapped_address) {
    put_attribute(out, kStunAttrXorMappedAddress,
                  address_value(*m.xor_mapped_address, true, m.transaction_id));
  }
  if (m.error_code) {
    assert(m.error_code->reason.size() <= kMaxAttributeValue);
    // Class and number go into separate bytes: 401 becomes 0, 0, 4, 1. The class has three bits,
    // so a code survives the round trip only below 800.
    std::vector<uint8_t> v{0, 0, static_cast<uint8_t>(m.error_code->code / 100 % 8),
                           static_cast<uint8_t>(m.error_code->code % 100)};
    v.insert(v.end(), m.error_code->reason.begin(), m.error_code->reason.end());
    put_attribute(out, kStunAttrErrorCode, v);
  }
  if (m.software) {
    assert(m.software->size() <= kMaxAttributeValue);
    put_attribute(out, kStunAttrSoftware,
                  std::span(reinterpret_cast<const uint8_t*>(m.software->data()), m.software->size()));
  }
  if (m.fingerprint) {
    // The length covers the FINGERPRINT attribute while the CRC is computed.
    set_u16(out, 2, static_cast<uint16_t>(out.size() + 8 - kStunHeaderSize));
    // The CRC covers everything written so far, so FINGERPRINT must be the last attribute. With 32
    // bytes in `out` the length was set to 32 + 8 - 20 = 20, the same value the final set_u16
    // finds at 40 bytes.
    const uint32_t crc = stun_crc32(out) ^ kFingerprintXor;
    std::vector<uint8_t> v;
    put_u32(v, crc);
    put_attribute(out, kStunAttrFingerprint, v);
  }
  set_u16(out, 2, static_cast<uint16_t>(out.size() - kStunHeaderSize));
  return out;
}

std::vector<uint8_t> encode_binding_request(const StunTransactionId& id,
                                            std::string_view software) {
  StunMessage m;
  m.type = kStunBindingRequest;
  m.transaction_id = id;
  m.software = std::string(software);
  m.fingerprint = true;
  return encode_stun_message(m);
}

tl::expected<StunMessage, std::string> decode_stun_message(std::span<const uint8_t> b) {
  using Err = tl::unexpected<std::string>;
  // Must come first: the header reads below rely on these 20 bytes.
  if (b.size() < kStunHeaderSize) return Err("shorter than a STUN header");
  if ((b[0] & 0xC0) != 0) return Err("not a STUN message");
  if (read_u32(b, 4) != kStunMagicCookie) return Err("no magic cookie");
  const size_t body = read_u16(b, 2);
  // The datagram must hold exactly one message; trailing bytes are refused as well as missing
  // ones.
  if (body % 4 != 0 || kStunHeaderSize + body != b.size()) return Err("length does not match");

  StunMessage m;
  m.type = read_u16(b, 0);
  std::copy(b.begin() + 8, b.begin() + 20, m.transaction_id.begin());

  bool after_integrity = false;
  size_t at = kStunHeaderSize;
  while (at < b.size()) {
    if (b.size() - at < 4) return Err("truncated attribute header");
    const uint16_t type = read_u16(b, at);
    const size_t len = read_u16(b, at + 2);
    // Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8. In size_t the largest length, 65535,
    // becomes 65536 without wrapping.
    const size_t padded = (len + 3) & ~size_t{3};
    // Written as a subtraction, which cannot go below zero since at least 4 bytes remain at this
    // point.
    if (padded > b.size() - at - 4) return Err("attribute runs past the end");
    const auto value = b.subspan(at + 4, len);

    // Tested ahead of `after_integrity`, so a fingerprint is still checked when it follows
    // MESSAGE-INTEGRITY.
    if (type == kStunAttrFingerprint) {
      if (len != 4) return Err("bad FINGERPRINT length");
      if (at + 8 != b.size()) return Err("FINGERPRINT is not last");
      // Covers the bytes before this attribute, with the header length already counting it, just
      // as the encoder computes it.
      if ((stun_crc32(b.first(at)) ^ kFingerprintXor) != read_u32(value, 0)) {
        return Err("FINGERPRINT does not match");
      }
      m.fingerprint = true;
    } else if (after_integrity) {
      // Covered by no integrity check of ours; RFC 5389 says to ignore it.
    } else if (type == kStunAttrMappedAddress || type == kStunAttrXorMappedAddress) {
      const bool masked = type == kStunAttrXorMappedAddress;
      auto& slot = masked ? m.xor_mapped_address : m.mapped_address;
      // A repeated address is skipped unparsed, so a malformed repeat is no error; a repeated
      // ERROR-CODE still has its length and number checked.
      if (!slot) {
        auto addr = read_address(value, masked, m.transaction_id);
        if (!addr) return Err(addr.error());
        slot = *addr;
      }
    } else if (type == kStunAttrErrorCode) {
      if (len < 4) return Err("ERROR-CODE too short");
      if (value[3] > 99) return Err("ERROR-CODE number above 99");
      if (!m.error_code) {
        // Bytes 4 and 1 give 401. The mask drops the reserved bits above the class.
        m.error_code = StunErrorCode{static_cast<uint16_t>((value[2] & 7) * 100 + value[3]),
                                     std::string(value.begin() + 4, value.end())};
      }
    } else if (type == kStunAttrSoftware) {
      if (!m.software) m.software = std::string(value.begin(), value.end());
    } else if (type == kStunAttrMessageIntegrity) {
      after_integrity = true;
    } else if (type < 0x8000) {
      // Collected for the caller to judge, once per occurrence; unknown types from 0x8000 up are
      // optional and pass silently.
      m.unknown_required.push_back(type);
    }
    at += 4 + padded;
  }
  return m;
}

}  // namespace libquorvane::common
