#include "libs/zel_common/src/net/proxy_error.h"

#include <fmt/format.h>

namespace zel_common::proxy {

namespace {

ProxyConnectError of(ProxyErrorKind kind) {
  ProxyConnectError e;
  e.kind = kind;
  return e;
}

}  // namespace

ProxyConnectError ProxyConnectError::io_error(IoError io) {
  auto e = of(ProxyErrorKind::IoError);
  e.io = std::move(io);
  return e;
}
ProxyConnectError ProxyConnectError::target_parse(std::string text) {
  auto e = of(ProxyErrorKind::TargetParseError);
  e.text = std::move(text);
  return e;
}
ProxyConnectError ProxyConnectError::http_parse(ParserError p) {
  auto e = of(ProxyErrorKind::HttpParseError);
  e.parser = p;
  return e;
}
ProxyConnectError ProxyConnectError::header_too_long(uint64_t length) {
  auto e = of(ProxyErrorKind::MaximumResponseHeaderLengthExceeded);
  e.number = length;
  return e;
}
ProxyConnectError ProxyConnectError::end_of_file() { return of(ProxyErrorKind::EndOfFile); }
ProxyConnectError ProxyConnectError::url_bad_scheme(std::string text) {
  auto e = of(ProxyErrorKind::UrlBadScheme);
  e.text = std::move(text);
  return e;
}
ProxyConnectError ProxyConnectError::url_parse(ParserError p) {
  auto e = of(ProxyErrorKind::UrlParseScheme);
  e.parser = p;
  return e;
}
ProxyConnectError ProxyConnectError::no_http_code() { return of(ProxyErrorKind::NoHttpCode); }
ProxyConnectError ProxyConnectError::http_code(uint16_t status) {
  auto e = of(ProxyErrorKind::HttpCode200);
  e.number = status;
  return e;
}
ProxyConnectError ProxyConnectError::resolution_failed(std::string host) {
  auto e = of(ProxyErrorKind::AddressResolutionFailed);
  e.text = std::move(host);
  return e;
}
ProxyConnectError ProxyConnectError::tls(std::string text) {
  auto e = of(ProxyErrorKind::NativeTlsError);
  e.text = std::move(text);
  return e;
}

std::string ProxyConnectError::message() const {
  switch (kind) {
    case ProxyErrorKind::IoError: return fmt::format("IO Error: {}", io.text);
    case ProxyErrorKind::TargetParseError: return fmt::format("Target parse error: {}", text);
    case ProxyErrorKind::HttpParseError:
      return fmt::format("HTTP parse error: {}", parser.description);
    case ProxyErrorKind::MaximumResponseHeaderLengthExceeded:
      return fmt::format("The maximum response header length is exceeded: {}", number);
    case ProxyErrorKind::EndOfFile: return "The end of file is reached";
    case ProxyErrorKind::UrlBadScheme: return fmt::format("The url is error: {}", text);
    case ProxyErrorKind::UrlParseScheme:
      return fmt::format("The url parse error: {}", parser.description);
    case ProxyErrorKind::NoHttpCode: return "No HTTP code was found in the response";
    case ProxyErrorKind::HttpCode200: return fmt::format("The HTTP code is not equal 200: {}", number);
    case ProxyErrorKind::AddressResolutionFailed:
      return fmt::format("The proxy address resolution failed: {}", text);
    case ProxyErrorKind::NativeTlsError: return fmt::format("The native tls error: {}", text);
  }
  return {};
}

std::string ProxyConnectError::debug_string() const {
  switch (kind) {
    case ProxyErrorKind::IoError: return fmt::format("IoError({})", io.debug_string());
    case ProxyErrorKind::TargetParseError: return fmt::format("TargetParseError({:?})", text);
    case ProxyErrorKind::HttpParseError: return fmt::format("HttpParseError({})", parser.name);
    case ProxyErrorKind::MaximumResponseHeaderLengthExceeded:
      return fmt::format("MaximumResponseHeaderLengthExceeded({})", number);
    case ProxyErrorKind::EndOfFile: return "EndOfFile";
    case ProxyErrorKind::UrlBadScheme: return fmt::format("UrlBadScheme({:?})", text);
    case ProxyErrorKind::UrlParseScheme: return fmt::format("UrlParseScheme({})", parser.name);
    case ProxyErrorKind::NoHttpCode: return "NoHttpCode";
    case ProxyErrorKind::HttpCode200: return fmt::format("HttpCode200({})", number);
    case ProxyErrorKind::AddressResolutionFailed:
      return fmt::format("AddressResolutionFailed({:?})", text);
    case ProxyErrorKind::NativeTlsError: return fmt::format("NativeTlsError({:?})", text);
  }
  return {};
}

IoError ProxyConnectError::to_io_error() const {
  if (kind == ProxyErrorKind::IoError) {
    IoError e = io;  // keeps the kind and system code
    e.text = message();
    return e;
  }
  return IoError::make(IoErrorKind::Other, message());
}

}  // namespace zel_common::proxy
