// Optional sealing of the frames of one rendezvous connection with libsodium's secret box
// (XSalsa20-Poly1305). Each direction counts its frames; the counter after its increment,
// little-endian in the first 8 of the 24 nonce bytes (the rest zero), is the nonce, so no
// nonce travels on the wire. A sealed frame is the 16-byte authenticator, then the
// ciphertext.
//
// The wire form is dormant: nothing in the service installs a key yet. Both directions start
// at counter 1 under the same key, so the first frame each side seals uses the same nonce.
// Any future key install MUST give each direction its own key (for example two keys derived
// from the agreed secret), or the two directions reuse nonces under one key.
//
// Owned by one connection and used by its one task; no locking. The key is wiped when the
// cipher is dropped and in an object moved from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "libs/zel_common/src/io_error.h"

namespace zel_common {

inline constexpr std::string_view kDecryptionErrorText = "decryption error";

class FrameCipher {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 24;
  static constexpr size_t kTagSize = 16;
  using Key = std::array<uint8_t, kKeySize>;

  // Counters as the last frame of each direction left them (0: the first frame uses 1).
  explicit FrameCipher(const Key& key, uint64_t send_seq = 0, uint64_t recv_seq = 0);
  FrameCipher(FrameCipher&& other) noexcept;
  FrameCipher& operator=(FrameCipher&& other) noexcept;
  FrameCipher(const FrameCipher&) = delete;
  FrameCipher& operator=(const FrameCipher&) = delete;
  ~FrameCipher();

  // Seals one frame under the next send counter: plain.size() + 16 bytes. Never fails.
  std::vector<uint8_t> encrypt_frame(std::span<const uint8_t> plain);

  // Opens one received frame in place under the next receive counter. A frame of 0 or 1
  // byte is passed on unopened and uses no counter. On failure ("decryption error", kind
  // Other) the frame is left as received and the counter stays advanced.
  tl::expected<void, IoError> decrypt_frame(std::vector<uint8_t>& frame);

  uint64_t send_seq() const { return send_seq_; }
  uint64_t recv_seq() const { return recv_seq_; }

  // The nonce of counter value `seq`.
  static std::array<uint8_t, kNonceSize> nonce_for(uint64_t seq);

 private:
  Key key_;
  uint64_t send_seq_;
  uint64_t recv_seq_;
};

}  // namespace zel_common
