#include "libs/zel_common/src/net/http_connect_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace zel_common::proxy {
namespace {

std::string headers(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
  return out;
}

// The reply checked as the tunnel would: fed in one piece, then parsed.
std::string outcome(const std::string& bytes) {
  ConnectReplyReader reader;
  const auto step = reader.feed(bytes);
  if (!step) return step.error().message();
  if (!step->done) return "more";
  const auto checked = check_connect_reply(reader.text());
  return checked ? "ok" : checked.error().message();
}

TEST(ConnectReply, Outcomes) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  };
  const Case kCases[] = {
      {"200", "HTTP/1.1 200 Connection established\r\n\r\n", "ok"},
      {"1.0 any reason", "HTTP/1.0 200 Whatever you like\r\n\r\n", "ok"},
      {"no reason", "HTTP/1.1 200\r\n\r\n", "ok"},
      {"with headers", "HTTP/1.1 200 OK\r\nVia: 1.1 proxy\r\nX-Empty:\r\n\r\n", "ok"},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "The HTTP code is not equal 200: 407"},
      {"403 with headers", "HTTP/1.0 403 Forbidden\r\nServer: p\r\n\r\n",
       "The HTTP code is not equal 200: 403"},
      {"16 headers", "HTTP/1.1 200 OK\r\n" + headers(16) + "\r\n", "ok"},
      {"17 headers", "HTTP/1.1 200 OK\r\n" + headers(17) + "\r\n",
       "HTTP parse error: too many headers"},
      {"HTTP/2", "HTTP/2.0 200 OK\r\n\r\n", "HTTP parse error: invalid HTTP version"},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", "HTTP parse error: invalid HTTP version"},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", "HTTP parse error: invalid response status"},
      {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n",
       "HTTP parse error: invalid response status"},
      {"control in reason", std::string("HTTP/1.1 200 O\x01K\r\n\r\n"),
       "HTTP parse error: invalid response status"},
      {"lone CR", "HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", "HTTP parse error: invalid new line"},
      {"DEL in value", "HTTP/1.1 200 OK\r\nA: b\x7f\r\n\r\n", "HTTP parse error: invalid header value"},
      {"space in name", "HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n",
       "HTTP parse error: invalid header name"},
      {"no colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", "HTTP parse error: invalid header name"},
      {"folded line", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n",
       "HTTP parse error: invalid header name"},
      {"only blank lines", "\r\n\r\n", "No HTTP code was found in the response"},
      {"non-UTF-8 line", std::string("HTTP/1.1 200 \xff\r\n\r\n"),
       "IO Error: stream did not contain valid UTF-8"},
      {"bare LF never ends", "HTTP/1.1 200 OK\n\n", "more"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.reply), c.want);
  }
}

TEST(ConnectReply, HeaderLengthBoundary) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  // One header padded so that the reply ends exactly at byte 4096.
  const size_t pad = kMaxConnectReplyHeader - status.size() - std::string("X: \r\n\r\n").size();
  const std::string exact = status + "X: " + std::string(pad, 'a') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), kMaxConnectReplyHeader);
  EXPECT_EQ(outcome(exact), "ok");

  const std::string over = status + "X: " + std::string(pad + 1, 'a') + "\r\n\r\n";
  // The header line itself ends at 4096, the empty line takes it past: that total counts.
  EXPECT_EQ(outcome(over), "The maximum response header length is exceeded: 4097");

  const std::string long_line = status + "X: " + std::string(5000, 'a') + "\r\n\r\n";
  EXPECT_EQ(outcome(long_line), "The maximum response header length is exceeded: " +
                                    std::to_string(status.size() + 3 + 5000 + 2));
}

TEST(ConnectReply, StopsWithoutLineFeedAtTheLimit) {
  ConnectReplyReader reader;
  const std::string chunk(1000, 'a');
  size_t fed = 0;
  tl::expected<ConnectReplyReader::Step, ProxyConnectError> step;
  do {
    step = reader.feed(chunk);
    fed += chunk.size();
  } while (step && fed < 100000);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message(), "The maximum response header length is exceeded: 5000");
  EXPECT_EQ(fed, 5000u);
}

TEST(ConnectReply, PiecesAndLeftover) {
  const std::string reply = "HTTP/1.1 200 OK\r\nA: b\r\n\r\n";
  const std::string tunnel = "\x01\x02tunnel";
  const std::string all = reply + tunnel;
  // Every split point of the same bytes, one byte at a time included.
  for (size_t cut = 0; cut <= all.size(); ++cut) {
    SCOPED_TRACE(cut);
    ConnectReplyReader reader;
    size_t used = 0;
    bool done = false;
    for (std::string_view piece : {std::string_view(all).substr(0, cut),
                                   std::string_view(all).substr(cut)}) {
      if (done) break;
      const auto step = reader.feed(piece);
      ASSERT_TRUE(step);
      used += step->consumed;
      done = step->done;
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(reader.text(), reply);
    EXPECT_EQ(all.substr(used), tunnel);
  }
}

TEST(ConnectReply, EndOfStream) {
  ConnectReplyReader reader;
  ASSERT_TRUE(reader.feed("HTTP/1.1 200 OK\r\nA: b"));
  EXPECT_EQ(reader.end_of_stream().message(), "The end of file is reached");
  ConnectReplyReader bad;
  ASSERT_TRUE(bad.feed("HTTP/1.1 200 \xfe"));
  EXPECT_EQ(bad.end_of_stream().message(), "IO Error: stream did not contain valid UTF-8");
}

TEST(ProxyConnectError, TextsAndDebugForms) {
  struct Case {
    ProxyConnectError e;
    const char* text;
    const char* debug;
  };
  const Case kCases[] = {
      {ProxyConnectError::io_error(IoError::make(IoErrorKind::Other, "x")), "IO Error: x",
       "IoError(Other: x)"},
      {ProxyConnectError::target_parse("t"), "Target parse error: t", "TargetParseError(\"t\")"},
      {ProxyConnectError::http_parse(http_error::kTooManyHeaders),
       "HTTP parse error: too many headers", "HttpParseError(TooManyHeaders)"},
      {ProxyConnectError::header_too_long(5000),
       "The maximum response header length is exceeded: 5000",
       "MaximumResponseHeaderLengthExceeded(5000)"},
      {ProxyConnectError::end_of_file(), "The end of file is reached", "EndOfFile"},
      {ProxyConnectError::url_bad_scheme("ftp"), "The url is error: ftp", "UrlBadScheme(\"ftp\")"},
      {ProxyConnectError::no_http_code(), "No HTTP code was found in the response", "NoHttpCode"},
      {ProxyConnectError::http_code(407), "The HTTP code is not equal 200: 407", "HttpCode200(407)"},
      {ProxyConnectError::resolution_failed("h:1"), "The proxy address resolution failed: h:1",
       "AddressResolutionFailed(\"h:1\")"},
      {ProxyConnectError::tls("bad"), "The native tls error: bad", "NativeTlsError(\"bad\")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.e.message(), c.text);
    EXPECT_EQ(c.e.debug_string(), c.debug);
    EXPECT_EQ(c.e.to_io_error().text, c.text);
  }
}

}  // namespace
}  // namespace zel_common::proxy
