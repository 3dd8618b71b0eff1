// Reading server address texts: the IPv4 and IPv6 literal shapes the connect paths test
// for, the host-and-port split of the WebSocket rewrite and the default-port completion.
// Hand-written scanners rather than std::regex: the texts come from the network and from
// users, and std::regex recurses once per character on long input. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zel_common {

inline constexpr int kDefaultRendezvousPort = 21116;

// Four dot-separated numbers of one to three digits, each at most 255, then optionally
// ":" and one or more digits. The whole text must match.
bool matches_ipv4_pattern(std::string_view text);

// Either groups of 1 to 4 hex digits joined by one or two colons (at least two groups),
// or that inside square brackets followed by ":" and one or more digits.
bool matches_ipv6_pattern(std::string_view text);

// An optional "+" or "-" and one or more ASCII digits that fit a signed 32-bit value.
std::optional<int32_t> parse_i32(std::string_view text);
// An optional "+" and one or more ASCII digits with a value up to 65535.
std::optional<uint16_t> parse_u16(std::string_view text);

// Host and a port above 0. A bracketed IPv6 host keeps its brackets.
std::optional<std::pair<std::string, int32_t>> split_host_port(std::string_view text);

// The text with ":21116" appended when it carries no port; a bare IPv6 literal is
// bracketed first.
std::string add_default_port(std::string_view host);

}  // namespace zel_common
