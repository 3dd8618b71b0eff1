// The protected form in which the configuration files hold secrets: "00" followed by the
// standard base64 of a secret-key box (tag first, then ciphertext) sealed with an all-zero
// nonce under a key built from the machine at each call. The key is never stored and is
// wiped after every seal or open. Stateless; any thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace zel_common::password_security {

using Bytes = std::vector<uint8_t>;

// Where the box key comes from: the platform UUID text when it can be read, else the
// device's 32-byte public key. `public_key` must not take the Config record's lock: it
// runs while that record is being loaded or stored.
struct KeySource {
  std::function<std::optional<std::string>()> platform_uuid;
  std::function<Bytes()> public_key;
};

inline constexpr size_t kNonceBytes = 24;
inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kTagBytes = 16;

enum class BoxError { BadBase64, TooShort, BadTag };

struct Unprotected {
  std::string value;           // the plain text, or the input unchanged
  bool was_protected = false;  // the input was protected and opened
  bool should_store = false;   // non-empty and not openable: store it again, protected
};

// Protects `text` for storing: "00" + base64 box. Already-protected input is returned
// unchanged (logged "Duplicate encryption!"); more than `max_len` characters (Unicode
// scalar values) gives the empty text; the empty text stays empty.
std::string protect_text(std::string_view text, size_t max_len, const KeySource& keys);
// Whether protect_text keeps `text`: at most `max_len` characters.
bool fits_protected_length(std::string_view text, size_t max_len);

Unprotected unprotect_text(std::string_view text, const KeySource& keys);

// Seals and base64-encodes, without the version mark; none for empty input.
std::optional<std::string> encrypt(const Bytes& data, const KeySource& keys);
// Strict base64 decode, then open.
tl::expected<Bytes, BoxError> decrypt(std::string_view text, const KeySource& keys);
// One box with the run-time key: seal (true) or open (false).
tl::expected<Bytes, BoxError> seal_or_open(const Bytes& data, bool seal, const KeySource& keys);

// Standard base64 with padding, and its strict inverse (no skipped characters, complete
// padding, zero trailing bits).
std::string base64_encode(const uint8_t* data, size_t size);
std::optional<Bytes> base64_decode_strict(std::string_view text);


}  // namespace zel_common::password_security
