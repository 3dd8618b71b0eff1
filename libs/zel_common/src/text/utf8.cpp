#include "libs/zel_common/src/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace zel_common {

namespace {

// Bounds of the second byte for a lead byte; the later bytes are always 0x80..0xBF. This
// table form rules out overlong forms, surrogates and values past U+10FFFF up front.
struct Lead {
  size_t need = 0;  // continuation bytes; 0 for an invalid lead
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
};

Lead lead_of(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {1};
  if (c >= 0xE0 && c <= 0xEF) {
    return {2, static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    return {3, static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
  }
  return {};
}

// How many bytes from i form the longest prefix of a valid sequence (at least 1), and
// whether that prefix is a whole sequence.
size_t scan(std::string_view bytes, size_t i, bool* whole, char32_t* cp_out) {
  const auto c = static_cast<unsigned char>(bytes[i]);
  if (c < 0x80) {
    *whole = true;
    *cp_out = c;
    return 1;
  }
  const Lead lead = lead_of(c);
  *whole = false;
  if (lead.need == 0) return 1;
  char32_t cp = c & (lead.need == 1 ? 0x1F : lead.need == 2 ? 0x0F : 0x07);
  size_t len = 1;
  for (size_t k = 0; k < lead.need; ++k) {
    if (i + len >= bytes.size()) return len;
    const auto cc = static_cast<unsigned char>(bytes[i + len]);
    if (cc < (k == 0 ? lead.lo : 0x80) || cc > (k == 0 ? lead.hi : 0xBF)) return len;
    cp = (cp << 6) | (cc & 0x3F);
    ++len;
  }
  *whole = true;
  *cp_out = cp;
  return len;
}

}  // namespace

size_t utf8_sequence(std::string_view bytes, size_t i, char32_t* cp_out) {
  bool whole = false;
  const size_t len = scan(bytes, i, &whole, cp_out);
  return whole ? len : 0;
}

size_t utf8_prefix_length(std::string_view bytes, size_t limit) {
  if (bytes.size() <= limit) return bytes.size();
  size_t cut = limit;
  // bytes[cut] is the first byte left out; a continuation byte there splits a character.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  return cut;
}

bool is_valid_utf8(std::string_view bytes) {
  const char* p = bytes.data();
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    // ASCII, most of any message, is passed eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    if (i == n) break;
    char32_t cp;
    const size_t len = utf8_sequence(bytes, i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    bool whole = false;
    char32_t cp;
    const size_t len = scan(bytes, i, &whole, &cp);
    if (whole) {
      out.append(bytes.substr(i, len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace zel_common
