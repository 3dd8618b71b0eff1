// UTF-8 checks and conversions shared by the configuration files, the logs and the IPC
// readers, so that every module agrees on what valid text is (no overlong forms, no
// surrogates, nothing past U+10FFFF).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zel_common {

bool is_valid_utf8(std::string_view bytes);

// Length of the valid UTF-8 sequence at bytes[i] with its code point in *cp_out; 0 when
// no valid sequence starts there.
// REQUIRES: i < bytes.size().
size_t utf8_sequence(std::string_view bytes, size_t i, char32_t* cp_out);

// The length of the longest prefix of bytes, at most `limit` long, that does not end
// inside a UTF-8 sequence: the cut moves back over at most three continuation bytes, so
// that bytes which are not UTF-8 are still cut within three bytes of the limit.
size_t utf8_prefix_length(std::string_view bytes, size_t limit);

// The bytes as text: each broken sequence (its longest valid-looking prefix) becomes one
// U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 form of cp; a surrogate or a value past U+10FFFF becomes U+FFFD.
void append_utf8(std::string& out, char32_t cp);

}  // namespace zel_common
