#include "libs/zel_common/src/net/http_connect_reply.h"

#include "libs/zel_common/src/text/utf8.h"

namespace zel_common::proxy {

namespace {

using Unexpected = tl::unexpected<ProxyConnectError>;

Unexpected parse_error(ParserError e) { return Unexpected(ProxyConnectError::http_parse(e)); }

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Visible characters, space, tab and bytes of 0x80 and above.
bool is_text_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Consumes "\r\n" or "\n" at `pos`; false (and `bad`) for a lone "\r".
bool take_newline(std::string_view s, size_t& pos, bool& bad) {
  bad = false;
  if (pos < s.size() && s[pos] == '\n') {
    ++pos;
    return true;
  }
  if (pos < s.size() && s[pos] == '\r') {
    if (pos + 1 < s.size() && s[pos + 1] == '\n') {
      pos += 2;
      return true;
    }
    bad = true;
  }
  return false;
}

}  // namespace

tl::expected<ConnectReplyReader::Step, ProxyConnectError> ConnectReplyReader::feed(
    std::string_view bytes) {
  Step step;
  while (step.consumed < bytes.size()) {
    const std::string_view rest = bytes.substr(step.consumed);
    const size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      line_.append(rest);
      step.consumed = bytes.size();
      const size_t held = text_.size() + line_.size();
      if (held > kMaxConnectReplyHeader) return Unexpected(ProxyConnectError::header_too_long(held));
      return step;
    }
    line_.append(rest.substr(0, lf + 1));
    step.consumed += lf + 1;
    if (!is_valid_utf8(line_)) {
      return Unexpected(ProxyConnectError::io_error(IoError::make(IoErrorKind::InvalidData,
                                                                  kInvalidUtf8Text)));
    }
    text_.append(line_);
    line_.clear();
    if (text_.size() > kMaxConnectReplyHeader) {
      return Unexpected(ProxyConnectError::header_too_long(text_.size()));
    }
    if (text_.ends_with("\r\n\r\n")) {
      step.done = true;
      return step;
    }
  }
  return step;
}

ProxyConnectError ConnectReplyReader::end_of_stream() {
  // A last line without a line feed still counts as a line.
  if (!line_.empty() && !is_valid_utf8(line_)) {
    return ProxyConnectError::io_error(IoError::make(IoErrorKind::InvalidData, kInvalidUtf8Text));
  }
  return ProxyConnectError::end_of_file();
}

tl::expected<uint16_t, ProxyConnectError> parse_connect_reply(std::string_view s) {
  size_t pos = 0;
  bool bad = false;
  // Blank lines before the status line are tolerated.
  while (take_newline(s, pos, bad)) {
  }
  if (bad) return parse_error(http_error::kNewLine);
  if (pos == s.size()) return Unexpected(ProxyConnectError::no_http_code());

  constexpr std::string_view kPrefix = "HTTP/1.";
  if (s.substr(pos, kPrefix.size()) != kPrefix || pos + kPrefix.size() >= s.size() ||
      (s[pos + kPrefix.size()] != '0' && s[pos + kPrefix.size()] != '1')) {
    return parse_error(http_error::kVersion);
  }
  pos += kPrefix.size() + 1;
  if (pos >= s.size() || s[pos] != ' ') return parse_error(http_error::kStatus);
  ++pos;
  uint16_t status = 0;
  for (int i = 0; i < 3; ++i, ++pos) {
    if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') return parse_error(http_error::kStatus);
    status = static_cast<uint16_t>(status * 10 + (s[pos] - '0'));
  }
  if (pos < s.size() && s[pos] == ' ') {
    ++pos;
    while (pos < s.size() && s[pos] != '\r' && s[pos] != '\n') {
      if (!is_text_char(static_cast<unsigned char>(s[pos]))) return parse_error(http_error::kStatus);
      ++pos;
    }
  }
  if (!take_newline(s, pos, bad)) {
    return parse_error(bad ? http_error::kNewLine : http_error::kStatus);
  }

  size_t headers = 0;
  while (true) {
    if (take_newline(s, pos, bad)) return status;
    if (bad) return parse_error(http_error::kNewLine);
    if (pos == s.size()) return Unexpected(ProxyConnectError::no_http_code());
    if (headers == kMaxConnectReplyHeaders) return parse_error(http_error::kTooManyHeaders);
    const size_t name_start = pos;
    while (pos < s.size() && is_token_char(static_cast<unsigned char>(s[pos]))) ++pos;
    if (pos == name_start || pos >= s.size() || s[pos] != ':') {
      return parse_error(http_error::kHeaderName);
    }
    ++pos;
    while (pos < s.size() && s[pos] != '\r' && s[pos] != '\n') {
      if (!is_text_char(static_cast<unsigned char>(s[pos]))) {
        return parse_error(http_error::kHeaderValue);
      }
      ++pos;
    }
    if (!take_newline(s, pos, bad)) {
      if (bad) return parse_error(http_error::kNewLine);
      return Unexpected(ProxyConnectError::no_http_code());
    }
    ++headers;
  }
}

tl::expected<void, ProxyConnectError> check_connect_reply(std::string_view text) {
  const auto status = parse_connect_reply(text);
  if (!status) return tl::unexpected(status.error());
  if (*status != 200) return Unexpected(ProxyConnectError::http_code(*status));
  return {};
}

}  // namespace zel_common::proxy
