#include "libs/zel_common/src/net/frame_cipher.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace zel_common {
namespace {

using Bytes = std::vector<uint8_t>;

FrameCipher::Key test_key(uint8_t seed) {
  FrameCipher::Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + 7 * i);
  return k;
}

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The secret box rebuilt from its parts (XSalsa20 keystream, Poly1305 under the keystream's
// first 32 bytes), independent of the code under test.
Bytes reference_seal(const FrameCipher::Key& key, uint64_t counter, const Bytes& plain) {
  uint8_t nonce[24] = {};
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
  Bytes block(32 + plain.size(), 0);
  std::copy(plain.begin(), plain.end(), block.begin() + 32);
  crypto_stream_xsalsa20_xor(block.data(), block.data(), block.size(), nonce, key.data());
  Bytes out(16 + plain.size());
  crypto_onetimeauth_poly1305(out.data(), block.data() + 32, plain.size(), block.data());
  std::copy(block.begin() + 32, block.end(), out.begin() + 16);
  return out;
}

TEST(FrameCipher, SealsUnderTheCounterNonce) {
  EXPECT_EQ(FrameCipher::nonce_for(1),
            (std::array<uint8_t, 24>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(FrameCipher::nonce_for(0x0102030405060708)[0], 0x08);
  EXPECT_EQ(FrameCipher::nonce_for(0x0102030405060708)[7], 0x01);

  struct Case {
    const char* name;
    std::string plain;
  };
  const Case kCases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"text", "hello, rendezvous"},
      {"long", std::string(1000, 'q')},
  };
  const auto key = test_key(3);
  FrameCipher cipher(key);
  uint64_t counter = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes plain = bytes_of(c.plain);
    const Bytes sealed = cipher.encrypt_frame(plain);
    ++counter;
    EXPECT_EQ(cipher.send_seq(), counter);
    EXPECT_EQ(cipher.recv_seq(), 0u);
    EXPECT_EQ(sealed.size(), plain.size() + 16);
    EXPECT_EQ(sealed, reference_seal(key, counter, plain));
  }
  // Same plaintext twice: two different frames.
  EXPECT_NE(cipher.encrypt_frame(bytes_of("same")), cipher.encrypt_frame(bytes_of("same")));
}

TEST(FrameCipher, OpensWhatThePeerSealed) {
  const auto key = test_key(9);
  FrameCipher sender(key);
  FrameCipher receiver(key);
  for (const std::string& text : std::vector<std::string>{"", "a", "ab", std::string(300, 'z')}) {
    SCOPED_TRACE(text.size());
    Bytes frame = sender.encrypt_frame(bytes_of(text));
    ASSERT_TRUE(receiver.decrypt_frame(frame));
    EXPECT_EQ(frame, bytes_of(text));
  }
  EXPECT_EQ(receiver.recv_seq(), 4u);
  EXPECT_EQ(receiver.send_seq(), 0u);
}

TEST(FrameCipher, ShortFramesAndFailures) {
  const auto key = test_key(1);
  struct Case {
    const char* name;
    Bytes frame;
    bool ok;
    uint64_t recv_seq_after;
  };
  const Case kCases[] = {
      {"empty frame passes unopened", {}, true, 0},
      {"one byte passes unopened", {0x42}, true, 0},
      {"two bytes fail and use a counter", {1, 2}, false, 1},
      {"fifteen bytes fail", Bytes(15, 7), false, 1},
      {"sixteen bytes of garbage fail", Bytes(16, 0), false, 1},
      {"sealed under the wrong key", FrameCipher(test_key(2)).encrypt_frame(bytes_of("x")), false,
       1},
      {"sealed under counter 2", reference_seal(key, 2, bytes_of("x")), false, 1},
      {"sealed under counter 1", reference_seal(key, 1, bytes_of("hello")), true, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FrameCipher cipher(key);
    Bytes frame = c.frame;
    auto r = cipher.decrypt_frame(frame);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(cipher.recv_seq(), c.recv_seq_after);
    if (!c.ok) {
      EXPECT_EQ(r.error().text, "decryption error");
      EXPECT_EQ(r.error().kind, IoErrorKind::Other);
      EXPECT_EQ(frame, c.frame);  // left as received
    } else if (c.frame.size() < 2) {
      EXPECT_EQ(frame, c.frame);
    }
  }
}

TEST(FrameCipher, CountersResynchroniseAfterAFailure) {
  const auto key = test_key(5);
  FrameCipher sender(key);
  FrameCipher receiver(key);
  Bytes lost = sender.encrypt_frame(bytes_of("first"));  // counter 1
  lost[20] ^= 1;
  ASSERT_FALSE(receiver.decrypt_frame(lost));  // uses counter 1

  // A one-byte frame between keeps the counter.
  Bytes tiny{9};
  ASSERT_TRUE(receiver.decrypt_frame(tiny));
  EXPECT_EQ(receiver.recv_seq(), 1u);

  Bytes under_failed = reference_seal(key, 1, bytes_of("again"));
  EXPECT_FALSE(receiver.decrypt_frame(under_failed));  // counter 2 now; counter 1 is gone
  Bytes next = reference_seal(key, 3, bytes_of("third"));
  ASSERT_TRUE(receiver.decrypt_frame(next));
  EXPECT_EQ(next, bytes_of("third"));
}

// The storage of a cipher, inspected after it was moved from and after it was dropped.
TEST(FrameCipher, WipesTheKeyOnDropAndInTheMovedFromObject) {
  const auto key = test_key(0x11);
  auto key_bytes_in = [&](const unsigned char* storage) {
    return std::search(storage, storage + sizeof(FrameCipher), key.begin(), key.end()) !=
           storage + sizeof(FrameCipher);
  };
  auto zero_run_in = [&](const unsigned char* storage) {
    const unsigned char zeros[32] = {};
    return std::search(storage, storage + sizeof(FrameCipher), zeros, zeros + 32) !=
           storage + sizeof(FrameCipher);
  };

  alignas(FrameCipher) unsigned char a[sizeof(FrameCipher)];
  alignas(FrameCipher) unsigned char b[sizeof(FrameCipher)];
  auto* first = new (a) FrameCipher(key, 4, 5);
  ASSERT_TRUE(key_bytes_in(a));

  auto* second = new (b) FrameCipher(std::move(*first));
  EXPECT_FALSE(key_bytes_in(a));
  EXPECT_TRUE(zero_run_in(a));
  EXPECT_TRUE(key_bytes_in(b));
  EXPECT_EQ(second->send_seq(), 4u);
  EXPECT_EQ(second->recv_seq(), 5u);

  FrameCipher third(test_key(0x22));
  third = std::move(*second);
  EXPECT_FALSE(key_bytes_in(b));
  EXPECT_EQ(third.send_seq(), 4u);

  first->~FrameCipher();
  second->~FrameCipher();
  FrameCipher* fourth = new (a) FrameCipher(key);
  fourth->~FrameCipher();
  EXPECT_FALSE(key_bytes_in(a));
  EXPECT_TRUE(zero_run_in(a));
}

}  // namespace
}  // namespace zel_common
