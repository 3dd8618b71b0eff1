#include "libs/zel_common/src/config/password_security.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "libs/zel_common/src/logger.h"
#include "libs/zel_common/src/text/utf8.h"

namespace zel_common::password_security {

namespace {

constexpr std::string_view kTarget = "zel_common::password_security";
constexpr std::string_view kVersion = "00";

void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

// Unicode scalar values of UTF-8 text: every byte that is not a continuation byte.
size_t char_count(std::string_view text) {
  return static_cast<size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; }));
}

// Wipes the key on every way out of the scope.
struct Key {
  std::array<uint8_t, kKeyBytes> bytes{};
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

void fill_key(Key& key, const KeySource& keys) {
  std::optional<std::string> uuid;
  if (keys.platform_uuid) uuid = keys.platform_uuid();
  if (uuid) {
    std::memcpy(key.bytes.data(), uuid->data(), std::min(uuid->size(), key.bytes.size()));
    sodium_memzero(uuid->data(), uuid->size());
    return;
  }
  Bytes pk;
  if (keys.public_key) pk = keys.public_key();
  std::memcpy(key.bytes.data(), pk.data(), std::min(pk.size(), key.bytes.size()));
}

}  // namespace

std::string base64_encode(const uint8_t* data, size_t size) {
  ensure_sodium();
  const size_t max = sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL);
  std::string out(max, '\0');
  sodium_bin2base64(out.data(), max, data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<Bytes> base64_decode_strict(std::string_view text) {
  ensure_sodium();
  Bytes out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), /*ignore=*/nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

tl::expected<Bytes, BoxError> seal_or_open(const Bytes& data, bool seal, const KeySource& keys) {
  ensure_sodium();
  Key key;
  fill_key(key, keys);
  const std::array<uint8_t, kNonceBytes> nonce{};
  if (seal) {
    Bytes box(data.size() + crypto_secretbox_MACBYTES);
    crypto_secretbox_easy(box.data(), data.data(), data.size(), nonce.data(), key.bytes.data());
    return box;
  }
  if (data.size() < crypto_secretbox_MACBYTES) return tl::unexpected(BoxError::TooShort);
  Bytes plain(data.size() - crypto_secretbox_MACBYTES);
  if (crypto_secretbox_open_easy(plain.data(), data.data(), data.size(), nonce.data(),
                                 key.bytes.data()) != 0) {
    return tl::unexpected(BoxError::BadTag);
  }
  return plain;
}

std::optional<std::string> encrypt(const Bytes& data, const KeySource& keys) {
  if (data.empty()) return std::nullopt;
  auto box = seal_or_open(data, true, keys);
  if (!box) return std::nullopt;
  return base64_encode(box->data(), box->size());
}

tl::expected<Bytes, BoxError> decrypt(std::string_view text, const KeySource& keys) {
  auto box = base64_decode_strict(text);
  if (!box) return tl::unexpected(BoxError::BadBase64);
  return seal_or_open(*box, false, keys);
}

Unprotected unprotect_text(std::string_view text, const KeySource& keys) {
  if (text.size() > kVersion.size() && text.substr(0, kVersion.size()) == kVersion) {
    auto plain = decrypt(text.substr(kVersion.size()), keys);
    if (plain) {
      Unprotected result{
          lossy_utf8(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size())),
          true, false};
      sodium_memzero(plain->data(), plain->size());
      return result;
    }
  }
  return Unprotected{std::string(text), false, !text.empty()};
}

std::string protect_text(std::string_view text, size_t max_len, const KeySource& keys) {
  if (unprotect_text(text, keys).was_protected) {
    LOG_ERROR(kTarget, "Duplicate encryption!");
    return std::string(text);
  }
  if (!fits_protected_length(text, max_len)) return {};
  Bytes bytes(text.begin(), text.end());
  auto sealed = encrypt(bytes, keys);
  sodium_memzero(bytes.data(), bytes.size());
  if (!sealed) return std::string(text);
  return std::string(kVersion) + *sealed;
}

bool fits_protected_length(std::string_view text, size_t max_len) {
  return char_count(text) <= max_len;
}

}  // namespace zel_common::password_security
