#include "libs/zel_common/src/net/frame_cipher.h"

#include <sodium.h>

#include <cstdlib>

namespace zel_common {

static_assert(FrameCipher::kKeySize == crypto_secretbox_KEYBYTES);
static_assert(FrameCipher::kNonceSize == crypto_secretbox_NONCEBYTES);
static_assert(FrameCipher::kTagSize == crypto_secretbox_MACBYTES);

FrameCipher::FrameCipher(const Key& key, uint64_t send_seq, uint64_t recv_seq)
    : key_(key), send_seq_(send_seq), recv_seq_(recv_seq) {
  // Idempotent and thread-safe; it fails only when no randomness source exists, which the
  // secret box itself does not need.
  if (sodium_init() < 0) return;
}

FrameCipher::FrameCipher(FrameCipher&& other) noexcept
    : key_(other.key_), send_seq_(other.send_seq_), recv_seq_(other.recv_seq_) {
  sodium_memzero(other.key_.data(), other.key_.size());
}

FrameCipher& FrameCipher::operator=(FrameCipher&& other) noexcept {
  if (this != &other) {
    key_ = other.key_;
    send_seq_ = other.send_seq_;
    recv_seq_ = other.recv_seq_;
    sodium_memzero(other.key_.data(), other.key_.size());
  }
  return *this;
}

FrameCipher::~FrameCipher() {
  sodium_memzero(key_.data(), key_.size());
}

std::array<uint8_t, FrameCipher::kNonceSize> FrameCipher::nonce_for(uint64_t seq) {
  std::array<uint8_t, kNonceSize> nonce{};
  for (size_t i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(seq >> (8 * i));
  return nonce;
}

std::vector<uint8_t> FrameCipher::encrypt_frame(std::span<const uint8_t> plain) {
  ++send_seq_;
  const auto nonce = nonce_for(send_seq_);
  std::vector<uint8_t> sealed(plain.size() + kTagSize);
  // Fails only for a message longer than the library's maximum, far beyond any frame.
  if (crypto_secretbox_easy(sealed.data(), plain.data(), plain.size(), nonce.data(), key_.data()) !=
      0) {
    std::abort();
  }
  return sealed;
}

tl::expected<void, IoError> FrameCipher::decrypt_frame(std::vector<uint8_t>& frame) {
  if (frame.size() < 2) return {};
  ++recv_seq_;
  const auto nonce = nonce_for(recv_seq_);
  if (frame.size() < kTagSize) {
    return tl::unexpected(IoError::make(IoErrorKind::Other, kDecryptionErrorText));
  }
  std::vector<uint8_t> plain(frame.size() - kTagSize);
  if (crypto_secretbox_open_easy(plain.data(), frame.data(), frame.size(), nonce.data(),
                                 key_.data()) != 0) {
    return tl::unexpected(IoError::make(IoErrorKind::Other, kDecryptionErrorText));
  }
  frame = std::move(plain);
  return {};
}

}  // namespace zel_common
