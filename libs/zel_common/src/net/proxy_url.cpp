#include "libs/zel_common/src/net/proxy_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "libs/zel_common/src/net/host_port.h"

namespace zel_common::proxy {

namespace {

namespace urls = boost::urls;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A scheme: a letter, then letters, digits, "+", "-" or ".", ended by ":".
std::optional<size_t> scheme_length(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i;
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') break;
  }
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// Characters a host name may not hold once percent-decoded.
bool forbidden_in_host(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Classifies a refused URL that has a scheme by a look at its authority; the rest of the
// text is RFC 3986's business.
ParserError classify_failure(std::string_view text, size_t scheme_len) {
  std::string_view rest = text.substr(scheme_len + 1);
  if (!rest.starts_with("//")) return url_error::kInvalidSyntax;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return url_error::kInvalidIpv6Address;
    if (!urls::parse_ipv6_address(authority.substr(1, close - 1))) {
      return url_error::kInvalidIpv6Address;
    }
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return url_error::kInvalidIpv6Address;
    if (!after.empty()) port = after.substr(1);
  } else {
    const size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    for (char c : host) {
      if (static_cast<unsigned char>(c) >= 0x80) return url_error::kIdnaError;
      if (forbidden_in_host(static_cast<unsigned char>(c)) && c != '%') {
        return url_error::kInvalidDomainCharacter;
      }
    }
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (!port.empty() && (port[0] == '+' || !parse_u16(port))) return url_error::kInvalidPort;
  return url_error::kInvalidSyntax;
}

}  // namespace

tl::expected<ProxyUrl, ParserError> parse_url(std::string_view text) {
  const auto scheme_len = scheme_length(text);
  if (!scheme_len) return tl::unexpected(url_error::kRelativeUrlWithoutBase);
  const auto parsed = urls::parse_uri(urls::string_view(text.data(), text.size()));
  if (!parsed) return tl::unexpected(classify_failure(text, *scheme_len));
  const urls::url_view& u = *parsed;
  // Boost.URL 1.81 lets a path without "/" follow an authority ("http://h:1x" reads as port
  // 1 and path "x"); RFC 3986 does not.
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with("/")) {
    return tl::unexpected(classify_failure(text, *scheme_len));
  }

  ProxyUrl out;
  out.scheme = lower(std::string_view(u.scheme().data(), u.scheme().size()));
  out.serialized = out.scheme + std::string(text.substr(*scheme_len));

  if (u.has_authority()) {
    switch (u.host_type()) {
      case urls::host_type::ipv4:
        out.host = std::string(u.encoded_host());
        break;
      case urls::host_type::ipv6:
        out.host = "[" + u.host_ipv6_address().to_string() + "]";
        break;
      case urls::host_type::ipvfuture:
        return tl::unexpected(url_error::kInvalidIpv6Address);
      case urls::host_type::name:
      case urls::host_type::none: {
        std::string host = u.host();  // percent-decoded
        for (char c : host) {
          if (static_cast<unsigned char>(c) >= 0x80) return tl::unexpected(url_error::kIdnaError);
          if (forbidden_in_host(static_cast<unsigned char>(c))) {
            return tl::unexpected(url_error::kInvalidDomainCharacter);
          }
        }
        if (host.empty()) {
          // http and https need a host; other schemes may have an empty authority.
          if (is_special(out.scheme)) return tl::unexpected(url_error::kEmptyHost);
          break;
        }
        out.host = is_special(out.scheme) ? lower(host) : std::move(host);
        break;
      }
    }
    if (u.has_port() && !u.port().empty()) {
      const auto port = parse_u16(std::string_view(u.port().data(), u.port().size()));
      if (!port || u.port()[0] == '+') return tl::unexpected(url_error::kInvalidPort);
      const bool is_default = (out.scheme == "http" && *port == 80) ||
                              (out.scheme == "https" && *port == 443);
      if (!is_default) out.port = *port;
    }
    if (u.has_userinfo()) {
      out.username = std::string(u.encoded_user());
      if (u.has_password() && !u.encoded_password().empty()) {
        out.password = std::string(u.encoded_password());
      }
    }
  }
  return out;
}

}  // namespace zel_common::proxy
