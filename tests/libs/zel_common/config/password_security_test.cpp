#include "libs/zel_common/src/config/password_security.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>

#include "tests/test_support.h"

namespace zel_common::password_security {
namespace {

using quorvane::testing::LogCapture;

KeySource uuid_source(std::string uuid) {
  return KeySource{[uuid] { return std::optional<std::string>(uuid); },
                   [] { return Bytes(32, 0xEE); }};
}

KeySource public_key_source(Bytes pk) {
  return KeySource{[] { return std::optional<std::string>(); }, [pk] { return pk; }};
}

const KeySource kMachine = uuid_source("0f3a9c52d1e84b7a96c2e5d0a1b4c7e9");

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The expected texts come from tests/data/protected_text_vector.py, which builds the box
// from its own XSalsa20 and Poly1305 in plain Python, not from this code.
TEST(ProtectedTextTest, MatchesIndependentlyComputedVectors) {
  Bytes counting(32);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
  struct Case {
    const char* name;
    KeySource keys;
    std::string plain;
    std::string protected_text;
  };
  const Case kCases[] = {
      {"32-byte platform uuid", kMachine, "123456", "00x5wCjU2Eg9kgsao5DNuZIT4fJQp9hg=="},
      {"short uuid padded with zeros", uuid_source("abc"), "correct horse",
       "00djOcY/qb3nYV1OCt/qFYXrMyVviY0HO230BPFNg="},
      {"public key as key source", public_key_source(counting), "p\xC3\xA4ssw\xC3\xB6rd",
       "00PqgJkrqMbrvW1UT7Zv14pzrNVDLr3XyFLjA="},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(protect_text(c.plain, 128, c.keys), c.protected_text);
    const Unprotected u = unprotect_text(c.protected_text, c.keys);
    EXPECT_EQ(u.value, c.plain);
    EXPECT_TRUE(u.was_protected);
    EXPECT_FALSE(u.should_store);
  }
}

// The same layout rebuilt from the stream cipher and the one-time authenticator directly:
// the first 32 key-stream bytes key the tag, the rest encrypts, the tag goes first.
TEST(ProtectedTextTest, BoxLayoutIsTagThenCiphertextUnderZeroNonce) {
  ASSERT_GE(sodium_init(), 0);
  const std::string uuid = "4c4c4544-0042-3510-8052-b4c04f4e4b32";  // 36 characters
  const std::string plain = "a somewhat longer secret that spans several blocks of stream";
  std::array<uint8_t, 32> key{};
  std::copy_n(uuid.begin(), 32, key.begin());
  const std::array<uint8_t, 24> nonce{};
  Bytes stream(32 + plain.size());
  crypto_stream_xsalsa20(stream.data(), stream.size(), nonce.data(), key.data());
  Bytes cipher(plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    cipher[i] = static_cast<uint8_t>(plain[i]) ^ stream[32 + i];
  }
  Bytes box(16);
  crypto_onetimeauth_poly1305(box.data(), cipher.data(), cipher.size(), stream.data());
  box.insert(box.end(), cipher.begin(), cipher.end());

  EXPECT_EQ(protect_text(plain, 128, uuid_source(uuid)),
            "00" + base64_encode(box.data(), box.size()));
}

TEST(ProtectedTextTest, RoundTripAndLength) {
  struct Case {
    const char* name;
    std::string plain;
  };
  const Case kCases[] = {
      {"one byte", "x"},
      {"six-digit pin", "123456"},
      {"two-byte characters", "\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"a typical password", "Tr0ub4dor&3"},
      {"128 characters", std::string(128, 'k')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string p = protect_text(c.plain, 128, kMachine);
    const size_t n = c.plain.size();
    EXPECT_EQ(p.size(), 2 + 4 * ((n + 16 + 2) / 3));
    EXPECT_EQ(p.substr(0, 2), "00");
    const Unprotected u = unprotect_text(p, kMachine);
    EXPECT_EQ(u.value, c.plain);
    EXPECT_TRUE(u.was_protected);
    EXPECT_FALSE(u.should_store);
  }
  EXPECT_EQ(protect_text("123456", 128, kMachine).size(), 34u);
}

TEST(ProtectedTextTest, MaxLenCountsCharactersNotBytes) {
  std::string two_byte;
  for (int i = 0; i < 128; ++i) two_byte += "\xC3\xA9";
  EXPECT_FALSE(protect_text(std::string(128, 'a'), 128, kMachine).empty());
  EXPECT_EQ(protect_text(std::string(129, 'a'), 128, kMachine), "");
  EXPECT_EQ(unprotect_text(protect_text(two_byte, 128, kMachine), kMachine).value, two_byte);
  EXPECT_EQ(protect_text(two_byte + "a", 128, kMachine), "");
  EXPECT_EQ(protect_text("", 128, kMachine), "");
}

TEST(ProtectedTextTest, UnprotectRefusesWhatDoesNotOpen) {
  const std::string good = protect_text("secret", 128, kMachine);
  std::string flipped_tag = good;
  flipped_tag[2] = flipped_tag[2] == 'A' ? 'B' : 'A';
  const Bytes fifteen(15, 7);
  struct Case {
    const char* name;
    std::string input;
    KeySource keys;
  };
  const Case kCases[] = {
      {"plain text", "hunter2", kMachine},
      {"version mark alone", "00", kMachine},
      {"plain starting with 00, not base64", "00secret!", kMachine},
      {"plain starting with 00, base64 but no box", "00abcd", kMachine},
      {"tag altered", flipped_tag, kMachine},
      {"other machine's key", good, uuid_source("another machine entirely!!!!!!!!")},
      {"public-key fallback instead of uuid", good, public_key_source(Bytes(32, 1))},
      {"shorter than a tag", "00" + base64_encode(fifteen.data(), fifteen.size()), kMachine},
      {"line break inside", good.substr(0, 10) + "\n" + good.substr(10), kMachine},
      {"padding removed", good.substr(0, good.find('=')), kMachine},
      {"wrong version mark", "01" + good.substr(2), kMachine},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Unprotected u = unprotect_text(c.input, c.keys);
    EXPECT_EQ(u.value, c.input);
    EXPECT_FALSE(u.was_protected);
    EXPECT_TRUE(u.should_store);
  }
  const Unprotected empty = unprotect_text("", kMachine);
  EXPECT_EQ(empty.value, "");
  EXPECT_FALSE(empty.was_protected);
  EXPECT_FALSE(empty.should_store);
}

TEST(ProtectedTextTest, StrictBase64) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> decoded;
  };
  const Case kCases[] = {
      {"padded", "YWI=", "ab"},
      {"no padding needed", "YWJj", "abc"},
      {"empty", "", ""},
      {"padding missing", "YWI", std::nullopt},
      {"padding incomplete", "YQ=", std::nullopt},
      {"trailing bits set", "YWJ=", std::nullopt},
      {"space inside", "YW I=", std::nullopt},
      {"url alphabet", "-_8=", std::nullopt},
      {"data after padding", "YWI=YWI=", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = base64_decode_strict(c.text);
    if (!c.decoded) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.decoded);
    }
  }
}

TEST(ProtectedTextTest, ProtectingProtectedTextKeepsItAndLogs) {
  const std::string once = protect_text("secret", 128, kMachine);
  LogCapture log;
  EXPECT_EQ(protect_text(once, 128, kMachine), once);
  EXPECT_EQ(protect_text(protect_text(once, 128, kMachine), 128, kMachine), once);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0].message, "Duplicate encryption!");
  EXPECT_EQ(log.lines()[0].target, "zel_common::password_security");
  EXPECT_EQ(log.lines()[0].level, log::Level::Error);
}

TEST(ProtectedTextTest, OpenedInvalidUtf8BecomesReplacementCharacter) {
  const auto sealed = encrypt(bytes_of("a\xFF"
                                       "b\xC3"),
                              kMachine);
  ASSERT_TRUE(sealed.has_value());
  const Unprotected u = unprotect_text("00" + *sealed, kMachine);
  EXPECT_TRUE(u.was_protected);
  EXPECT_EQ(u.value,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(ProtectedTextTest, EmptyBoxOpensToNothing) {
  const auto box = seal_or_open({}, true, kMachine);
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->size(), 16u);
  const auto opened = seal_or_open(*box, false, kMachine);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
  EXPECT_EQ(seal_or_open(Bytes(15), false, kMachine).error(), BoxError::TooShort);
  EXPECT_EQ(seal_or_open(Bytes(16), false, kMachine).error(), BoxError::BadTag);
  EXPECT_FALSE(encrypt({}, kMachine).has_value());
}

}  // namespace
}  // namespace zel_common::password_security
