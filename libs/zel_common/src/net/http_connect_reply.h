// The proxy's reply to an HTTP CONNECT request: a reader that collects the status line and
// headers up to the empty line out of whatever the stream delivers, and the parser of the
// collected text as an HTTP/1.x response with room for 16 headers. Written here rather
// than taken from Beast's parser: the limits (4096 header bytes, 16 headers), the stop at
// the empty line with the tunnel bytes left over, and the error texts the proxy path must
// show are the point, and they are a page of code. Pure; one reader per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "libs/zel_common/src/net/proxy_error.h"

namespace zel_common::proxy {

inline constexpr size_t kMaxConnectReplyHeader = 4096;
inline constexpr size_t kMaxConnectReplyHeaders = 16;

namespace http_error {
inline constexpr ParserError kHeaderName{"HeaderName", "invalid header name"};
inline constexpr ParserError kHeaderValue{"HeaderValue", "invalid header value"};
inline constexpr ParserError kNewLine{"NewLine", "invalid new line"};
inline constexpr ParserError kStatus{"Status", "invalid response status"};
inline constexpr ParserError kToken{"Token", "invalid token"};  // request tokens; unused here
inline constexpr ParserError kTooManyHeaders{"TooManyHeaders", "too many headers"};
inline constexpr ParserError kVersion{"Version", "invalid HTTP version"};
}  // namespace http_error

inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

// Collects the reply line by line (a line ends with its line feed). Done once the text
// ends with "\r\n\r\n"; fails when a line is not UTF-8, or as soon as more than
// kMaxConnectReplyHeader bytes are held, inside a line too, so a peer that never sends a
// line feed cannot make it hold more.
class ConnectReplyReader {
 public:
  struct Step {
    size_t consumed = 0;  // bytes of the input taken; the rest belongs to the tunnel
    bool done = false;
  };
  // REQUIRES: not done and no error returned before.
  tl::expected<Step, ProxyConnectError> feed(std::string_view bytes);
  // The stream ended before the empty line.
  ProxyConnectError end_of_stream();
  // The status line and headers, including the final empty line.
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string line_;  // the line in progress, without its line feed yet
};

// The status of a complete reply text as HTTP/1.0 or 1.1.
tl::expected<uint16_t, ProxyConnectError> parse_connect_reply(std::string_view text);

// Success for status 200 (any reason phrase); else the matching error.
tl::expected<void, ProxyConnectError> check_connect_reply(std::string_view text);

}  // namespace zel_common::proxy
