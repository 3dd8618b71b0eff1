#include "libs/zel_common/src/net/socks5.h"

#include <arpa/inet.h>

#include <cstring>

#include "libs/zel_common/src/net/host_port.h"

namespace zel_common::proxy::socks5 {

namespace {

constexpr uint8_t kVersion = 0x05;
constexpr uint8_t kPasswordVersion = 0x01;
constexpr uint8_t kCommandConnect = 0x01;
constexpr uint8_t kAtypV4 = 0x01;
constexpr uint8_t kAtypDomain = 0x03;
constexpr uint8_t kAtypV6 = 0x04;
constexpr size_t kMaxField = 255;

tl::unexpected<IoError> fail(std::string_view text) {
  return tl::unexpected(IoError::make(IoErrorKind::Other, text));
}

uint8_t byte(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

std::string_view reply_text(uint8_t code) {
  switch (code) {
    case 1: return "General SOCKS server failure";
    case 2: return "Connection not allowed by ruleset";
    case 3: return "Network unreachable";
    case 4: return "Host unreachable";
    case 5: return "Connection refused";
    case 6: return "TTL expired";
    case 7: return "Command not supported";
    case 8: return "Address type not supported";
    default: return "Unknown error";
  }
}

std::optional<IpTarget> parse_ip_target(std::string_view text) {
  IpTarget t;
  std::string ip;
  std::string_view port;
  if (text.starts_with("[")) {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    ip = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    t.v6 = true;
  } else {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    ip = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  const auto p = parse_u16(port);
  if (!p || port.starts_with("+")) return std::nullopt;
  if (inet_pton(t.v6 ? AF_INET6 : AF_INET, ip.c_str(), t.ip.data()) != 1) return std::nullopt;
  t.port = *p;
  return t;
}

void append_port(std::string& out, uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
}

}  // namespace

tl::expected<Target, IoError> parse_target(std::string_view text) {
  if (auto ip = parse_ip_target(text)) return Target(*ip);
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("Target address is invalid: invalid address format");
  const auto port = parse_u16(text.substr(colon + 1));
  if (!port) return fail("Target address is invalid: invalid address format");
  const std::string_view name = text.substr(0, colon);
  if (name.size() > kMaxField) return fail("Target address is invalid: overlong domain");
  return Target(DomainTarget{std::string(name), *port});
}

std::string target_host(const Target& target) {
  if (const auto* d = std::get_if<DomainTarget>(&target)) return d->name;
  const auto& ip = std::get<IpTarget>(target);
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.ip.data(), buf, sizeof buf);
  return ip.v6 ? "[" + std::string(buf) + "]" : std::string(buf);
}

uint16_t target_port(const Target& target) {
  return std::visit([](const auto& t) { return t.port; }, target);
}

tl::expected<void, IoError> check_auth_values(std::string_view username,
                                              std::string_view password) {
  if (username.empty() || username.size() > kMaxField) {
    return fail("Invalid auth values: username length should between 1 to 255");
  }
  if (password.empty() || password.size() > kMaxField) {
    return fail("Invalid auth values: password length should between 1 to 255");
  }
  return {};
}

std::string greeting(bool with_password) {
  if (with_password) return {char(kVersion), 2, char(kMethodNone), char(kMethodPassword)};
  return {char(kVersion), 1, char(kMethodNone)};
}

tl::expected<uint8_t, IoError> check_method_reply(std::string_view reply, bool with_password) {
  if (reply.size() != 2) return fail("Invalid response version");
  if (byte(reply, 0) != kVersion) return fail("Invalid response version");
  const uint8_t method = byte(reply, 1);
  if (method == kMethodNone) return method;
  if (method == kMethodPassword) {
    if (!with_password) return fail("Authorization required");
    return method;
  }
  if (method == 0xff) return fail("No acceptable auth methods");
  return fail("Unknown auth method");
}

std::string password_request(std::string_view username, std::string_view password) {
  std::string out;
  out.push_back(char(kPasswordVersion));
  out.push_back(static_cast<char>(username.size()));
  out.append(username);
  out.push_back(static_cast<char>(password.size()));
  out.append(password);
  return out;
}

tl::expected<void, IoError> check_password_reply(std::string_view reply) {
  if (reply.size() != 2 || byte(reply, 0) != kPasswordVersion) {
    return fail("Invalid response version");
  }
  if (byte(reply, 1) != 0) {
    return tl::unexpected(IoError::make(
        IoErrorKind::Other, "Password auth failure, code: " + std::to_string(byte(reply, 1))));
  }
  return {};
}

std::string connect_request(const Target& target) {
  std::string out{char(kVersion), char(kCommandConnect), 0};
  if (const auto* d = std::get_if<DomainTarget>(&target)) {
    out.push_back(char(kAtypDomain));
    out.push_back(static_cast<char>(d->name.size()));
    out.append(d->name);
    append_port(out, d->port);
    return out;
  }
  const auto& ip = std::get<IpTarget>(target);
  out.push_back(char(ip.v6 ? kAtypV6 : kAtypV4));
  out.append(reinterpret_cast<const char*>(ip.ip.data()), ip.v6 ? 16 : 4);
  append_port(out, ip.port);
  return out;
}

tl::expected<size_t, IoError> connect_reply_length(std::string_view have) {
  constexpr size_t kHead = 4;
  if (have.size() < kHead) return kHead;
  if (byte(have, 0) != kVersion) return fail("Invalid response version");
  if (byte(have, 1) != 0) return fail(reply_text(byte(have, 1)));
  if (byte(have, 2) != 0) return fail("Invalid reserved byte");
  switch (byte(have, 3)) {
    case kAtypV4: return kHead + 4 + 2;
    case kAtypV6: return kHead + 16 + 2;
    case kAtypDomain:
      if (have.size() < kHead + 1) return kHead + 1;
      return kHead + 1 + byte(have, 4) + 2;
    default: return fail("Unknown address type");
  }
}

}  // namespace zel_common::proxy::socks5
