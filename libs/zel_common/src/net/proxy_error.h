// The error of the proxy path (parsing the proxy setting and the HTTP CONNECT tunnel),
// with the display texts callers and users see. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/zel_common/src/io_error.h"

namespace zel_common::proxy {

enum class ProxyErrorKind {
  IoError,
  TargetParseError,
  HttpParseError,
  MaximumResponseHeaderLengthExceeded,
  EndOfFile,
  UrlBadScheme,
  UrlParseScheme,
  NoHttpCode,
  HttpCode200,
  AddressResolutionFailed,
  NativeTlsError,
};

// A parser's error: its name for debug forms and its description for display.
struct ParserError {
  std::string_view name;         // e.g. "TooManyHeaders"
  std::string_view description;  // e.g. "too many headers"
  bool operator==(const ParserError&) const = default;
};

struct ProxyConnectError {
  ProxyErrorKind kind = ProxyErrorKind::EndOfFile;
  std::string text;         // TargetParseError, UrlBadScheme, AddressResolutionFailed, NativeTlsError
  ParserError parser{};     // HttpParseError, UrlParseScheme
  uint64_t number = 0;      // header length, or HTTP status
  IoError io{};             // IoError

  static ProxyConnectError io_error(IoError e);
  static ProxyConnectError target_parse(std::string text);
  static ProxyConnectError http_parse(ParserError e);
  static ProxyConnectError header_too_long(uint64_t length);
  static ProxyConnectError end_of_file();
  static ProxyConnectError url_bad_scheme(std::string text);
  static ProxyConnectError url_parse(ParserError e);
  static ProxyConnectError no_http_code();
  static ProxyConnectError http_code(uint16_t status);
  static ProxyConnectError resolution_failed(std::string host);
  static ProxyConnectError tls(std::string text);

  // "The HTTP code is not equal 200: 407" and the like.
  std::string message() const;
  // The variant name, with the payload in parentheses where there is one.
  std::string debug_string() const;
  // An I/O error carrying message(): kind Other, or the kind and code of an IoError variant.
  IoError to_io_error() const;

  bool operator==(const ProxyConnectError&) const = default;
};

}  // namespace zel_common::proxy
