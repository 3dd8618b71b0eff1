#include "libs/zel_common/src/net/host_port.h"

#include <cstddef>
#include <vector>

namespace zel_common {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Hex groups of 1 to 4 digits separated by runs of one or two colons, starting and ending
// with a group and holding at least one separator. Runs are maximal, so a group of five
// digits cannot be read as two groups.
bool is_hex_groups(std::string_view s) {
  size_t i = 0;
  size_t separators = 0;
  while (true) {
    const size_t start = i;
    while (i < s.size() && is_hex(s[i])) ++i;
    const size_t group = i - start;
    if (group < 1 || group > 4) return false;
    if (i == s.size()) return separators > 0;
    const size_t colon_start = i;
    while (i < s.size() && s[i] == ':') ++i;
    const size_t colons = i - colon_start;
    if (colons < 1 || colons > 2) return false;
    ++separators;
  }
}

std::vector<std::string_view> split_all(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    const size_t found = s.find(sep, pos);
    if (found == std::string_view::npos) {
      parts.push_back(s.substr(pos));
      return parts;
    }
    parts.push_back(s.substr(pos, found - pos));
    pos = found + sep.size();
  }
}

}  // namespace

bool matches_ipv4_pattern(std::string_view text) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    int value = 0;
    while (i < text.size() && is_digit(text[i]) && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    if (i == start || value > 255) return false;
  }
  if (i == text.size()) return true;
  if (text[i] != ':') return false;
  return all_digits(text.substr(i + 1));
}

bool matches_ipv6_pattern(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    if (!is_hex_groups(text.substr(1, close - 1))) return false;
    const std::string_view rest = text.substr(close + 1);
    return rest.size() >= 2 && rest[0] == ':' && all_digits(rest.substr(1));
  }
  return is_hex_groups(text);
}

std::optional<int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (!all_digits(text)) return std::nullopt;
  // 64-bit accumulation with an early stop, so no length of input can overflow it.
  const int64_t limit = negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1;
  int64_t value = 0;
  for (char c : text) {
    value = value * 10 + (c - '0');
    if (value > limit) return std::nullopt;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

std::optional<uint16_t> parse_u16(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::optional<std::pair<std::string, int32_t>> split_host_port(std::string_view text) {
  if (matches_ipv6_pattern(text)) {
    if (text.empty() || text.front() != '[') return std::nullopt;
    const auto parts = split_all(text, "]:");
    if (parts.size() != 2) return std::nullopt;
    const auto port = parse_i32(parts[1]);
    if (!port || *port <= 0) return std::nullopt;
    return std::pair{std::string(parts[0]) + "]", *port};
  }
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  const auto parts = split_all(text, ":");
  if (parts.size() != 2) return std::nullopt;
  const auto port = parse_i32(parts[1]);
  if (!port || *port <= 0) return std::nullopt;
  return std::pair{std::string(parts[0]), *port};
}

std::string add_default_port(std::string_view host) {
  const std::string port = std::to_string(kDefaultRendezvousPort);
  if (matches_ipv6_pattern(host)) {
    if (host.front() == '[') return std::string(host);
    return "[" + std::string(host) + "]:" + port;
  }
  if (host.find(':') != std::string_view::npos) return std::string(host);
  return std::string(host) + ":" + port;
}

}  // namespace zel_common
