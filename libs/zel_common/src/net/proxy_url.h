// The proxy setting read as a URL: a thin wrapper on Boost.URL that yields the parts the
// proxy path uses and the error kinds it reports ("relative URL without a base", "empty
// host", ...). Boost.URL reads RFC 3986; on top of it the wrapper lower-cases the scheme
// and, for http and https, the host, drops their default ports and rejects ports above
// 65535, as the proxy settings expect. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "libs/zel_common/src/net/proxy_error.h"

namespace zel_common::proxy {

namespace url_error {
inline constexpr ParserError kRelativeUrlWithoutBase{"RelativeUrlWithoutBase",
                                                     "relative URL without a base"};
inline constexpr ParserError kEmptyHost{"EmptyHost", "empty host"};
inline constexpr ParserError kInvalidPort{"InvalidPort", "invalid port number"};
inline constexpr ParserError kInvalidIpv6Address{"InvalidIpv6Address", "invalid IPv6 address"};
inline constexpr ParserError kInvalidDomainCharacter{"InvalidDomainCharacter",
                                                     "invalid domain character"};
inline constexpr ParserError kIdnaError{"IdnaError", "invalid international domain name"};
// Anything else RFC 3986 refuses (a space in the path, a stray "%", ...).
inline constexpr ParserError kInvalidSyntax{"InvalidSyntax", "invalid URL syntax"};
}  // namespace url_error

struct ProxyUrl {
  std::string scheme;  // lower case
  // Absent for a URL without authority ("name:3128"). IPv6 literals keep their brackets.
  std::optional<std::string> host;
  // Absent when the URL has none, or for http and https when it is the default port.
  std::optional<uint16_t> port;
  std::string username;                // as written, percent-encoded
  std::optional<std::string> password;  // as written; absent when missing or empty
  // The URL as text with the scheme lower-cased.
  std::string serialized;
};

tl::expected<ProxyUrl, ParserError> parse_url(std::string_view text);

}  // namespace zel_common::proxy
