// The bytes of a SOCKS5 client handshake (RFC 1928, command CONNECT, with the user-name and
// password method of RFC 1929) and the checks of the proxy's replies, kept apart from the
// I/O so that each reply can be tested and fuzzed alone. Ours because no Debian library
// offers a SOCKS5 client; it is a few dozen lines. Errors are I/O errors of kind Other with
// the texts the proxy path reports. Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "libs/zel_common/src/io_error.h"

namespace zel_common::proxy::socks5 {

inline constexpr uint8_t kMethodNone = 0x00;
inline constexpr uint8_t kMethodPassword = 0x02;

// Where the proxy is asked to connect: an address, or a name with a port for the proxy to
// resolve.
struct DomainTarget {
  std::string name;
  uint16_t port = 0;
};
struct IpTarget {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // the first 4 bytes for IPv4
  uint16_t port = 0;
};
using Target = std::variant<IpTarget, DomainTarget>;

// "1.2.3.4:80" and "[::1]:80" are addresses; otherwise the text is split at its last ":"
// into a name of at most 255 bytes and a port. Fails with "Target address is invalid: ...".
tl::expected<Target, IoError> parse_target(std::string_view text);
// "1.2.3.4", "[::1]" or the name as written.
std::string target_host(const Target& target);
uint16_t target_port(const Target& target);

// Both texts 1 to 255 bytes long; else "Invalid auth values: ...".
tl::expected<void, IoError> check_auth_values(std::string_view username,
                                              std::string_view password);

// The method offer: no authentication only, or that and user name with password.
std::string greeting(bool with_password);
// The 2-byte method choice; the chosen method.
tl::expected<uint8_t, IoError> check_method_reply(std::string_view reply, bool with_password);
// REQUIRES: check_auth_values passed.
std::string password_request(std::string_view username, std::string_view password);
// The 2-byte sub-negotiation status.
tl::expected<void, IoError> check_password_reply(std::string_view reply);
std::string connect_request(const Target& target);

// The connect reply read so far (it is read in pieces: the fixed head, the address length
// of a name, then the rest): the total length the reply needs, once the head can tell,
// else the head's length; an error as soon as the bytes show one. The reply is complete
// when the result equals the size of `have`.
tl::expected<size_t, IoError> connect_reply_length(std::string_view have);

}  // namespace zel_common::proxy::socks5
