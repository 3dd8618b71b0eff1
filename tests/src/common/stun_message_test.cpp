/*
 * Checks the STUN encoder and decoder against each other and against fixed datagrams written as
 * hex text. The helpers hex and tid turn that text into bytes and transaction ids. Decoding is
 * checked on a published sample, on messages that were just encoded, and on datagrams that each
 * break the format. A refused datagram shows up as an empty result carrying an error, not as an
 * exception.
 */
#include "src/common/stun_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace libquorvane::common {
namespace {

// Spaces are skipped only between pairs of digits, so each byte must be written unbroken, as in
// "0101 0048". A single digit left at the end is dropped, and characters are not checked for being
// hex.
std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  // Setting bit 0x20 turns an upper-case letter into lower case, so 'B' and 'b' both give 11.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
    i += 2;
  }
  return out;
}

// Copies without a bounds check, so the text must not hold more bytes than the id. A shorter text
// leaves the rest zero.
StunTransactionId tid(std::string_view text) {
  StunTransactionId id{};
  const auto bytes = hex(text);
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

// The sample response with an IPv6 address of RFC 5769, section 2.3 (its MESSAGE-INTEGRITY
// is skipped by the reader: we send no credentials).
const std::string kRfc5769Ipv6Response =
    "0101 0048 2112a442 b7e7a701bc34d686fa87dfae"
    "8022 000b 7465737420766563746f7220"
    "0020 0014 0002a147 0113a9faa5d3f179bc25f4b5bed2b9d9"
    "0008 0014 a382954e4be67bf11784c97c8292c275bfe3ed41"
    "8028 0004 c8fb0b4c";

TEST(StunMessage, PublishedSampleResponseDecodes) {
  auto m = decode_stun_message(hex(kRfc5769Ipv6Response));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->type, kStunBindingSuccess);
  EXPECT_EQ(m->transaction_id, tid("b7e7a701bc34d686fa87dfae"));
  EXPECT_EQ(m->software, "test vector");
  ASSERT_TRUE(m->xor_mapped_address);
  // The address travels XORed with the magic cookie and the transaction id: port a147 ^ 2112 =
  // 8055, which is 32853, and the first word 0113a9fa ^ 2112a442 = 20010db8.
  EXPECT_EQ(m->xor_mapped_address->to_string(), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");
  EXPECT_TRUE(m->fingerprint);  // the CRC of the sample matches ours
  EXPECT_TRUE(m->unknown_required.empty());
}

TEST(StunMessage, RequestAndResponsesRoundTrip) {
  const auto id = tid("0102030405060708090a0b0c");
  StunAddress v6{StunAddress::Family::V6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                 40000};
  StunAddress v4{StunAddress::Family::V4, {192, 0, 2, 7}, 3478};
  struct Case {
    const char* name;
    StunMessage message;
  };
  // The values are positional and follow the member order of StunMessage; the two slots after the
  // id are the plain and the XORed address.
  const Case kCases[] = {
      {"request", {kStunBindingRequest, id, {}, {}, {}, "quorvane", {}, true}},
      {"xor v6", {kStunBindingSuccess, id, {}, v6, {}, {}, {}, false}},
      {"both v4", {kStunBindingSuccess, id, v4, v4, {}, "srv", {}, true}},
      {"error", {kStunBindingError, id, {}, {}, StunErrorCode{420, "Unknown"}, {}, {}, false}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto bytes = encode_stun_message(c.message);
    // Attribute values are padded to four bytes: "srv" takes three and gets one byte of padding.
    EXPECT_EQ(bytes.size() % 4, 0u);
    auto back = decode_stun_message(bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.message);
  }
  EXPECT_EQ(encode_binding_request(id, "quorvane"), encode_stun_message(kCases[0].message));
  StunMessage both;
  both.mapped_address = v4;
  EXPECT_EQ(both.reflexive_address(), v4);
  both.xor_mapped_address = v6;
  // With both addresses present, the XORed one wins over the plain one.
  EXPECT_EQ(both.reflexive_address(), v6);
  EXPECT_EQ(v4.to_string(), "192.0.2.7:3478");
}

TEST(StunMessage, ReaderTakesTheFirstOfRepeatedAttributesAndNotesUnknownOnes) {
  const auto m = decode_stun_message(hex(
      "0101 0024 2112a442 000000000000000000000000"
      "0001 0008 0001 0050 c0000201"
      "0001 0008 0001 0051 c0000202"
      "7777 0000"
      "c001 0004 01020304"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->mapped_address->to_string(), "192.0.2.1:80");
  EXPECT_EQ(m->unknown_required, std::vector<uint16_t>{0x7777});
}

TEST(StunMessage, MalformedDatagramsAreRefused) {
  // The length is given apart from the body so that a case can make the two disagree.
  auto with_body = [](std::string_view len, std::string_view body) {
    return "0101 " + std::string(len) + " 2112a442 000000000000000000000000" + std::string(body);
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Most cases break one rule each. In "error number above 99" the class is 4 and the number byte
  // is 0x64, which is 100.
  const Case kCases[] = {
      {"empty", ""},
      {"short header", "0101 0000 2112a442 0000"},
      {"top bits set", "8101 0000 2112a442 000000000000000000000000"},
      {"no magic cookie", "0101 0000 2112a443 000000000000000000000000"},
      {"length not a multiple of 4", with_body("0002", "0000")},
      {"length longer than the datagram", with_body("0008", "00010000")},
      {"length shorter than the datagram", with_body("0000", "00010000")},
      {"attribute past the end", with_body("0004", "0001 0008")},
      {"padding past the end", with_body("0008", "8022 0005 41424344")},
      {"address family 3", with_body("000c", "0001 0008 0003 0050 c0000201")},
      {"v4 address of v6 length", with_body("0018", "0001 0014 0001 0050 c0000201 000000000000000000000000")},
      {"v6 address of v4 length", with_body("000c", "0020 0008 0002 0050 c0000201")},
      {"address too short", with_body("0008", "0020 0002 0001 0000")},
      {"error code too short", with_body("0008", "0009 0002 0000 0000")},
      {"error number above 99", with_body("0008", "0009 0004 0000 0464")},
      {"fingerprint wrong", with_body("0008", "8028 0004 00000000")},
      {"fingerprint not last", with_body("0010", "8028 0004 00000000 8022 0000 00000000")},
      {"fingerprint of wrong length", with_body("000c", "8028 0008 0000000000000000")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_stun_message(hex(c.bytes)));
  }
  // One byte changed anywhere before the FINGERPRINT value breaks it.
  auto sample = hex(kRfc5769Ipv6Response);
  // The sample has 92 bytes, the last four being the CRC, so i takes the values 20, 27 and so on
  // up to 83. The header is left alone because a change there could be refused for other reasons
  // than the CRC.
  for (size_t i = 20; i + 4 < sample.size(); i += 7) {
    SCOPED_TRACE(i);
    auto bad = sample;
    bad[i] ^= 0x01;
    EXPECT_FALSE(decode_stun_message(bad));
  }
}

}  // namespace
}  // namespace libquorvane::common
