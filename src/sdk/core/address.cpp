// The address rules of the whole program, in one place so that the
// stations, the proxies, the gateway and the brokers read an IPv6 host in
// brackets the same way.

#include "sdk/core/address.h"

namespace sdk::address {
namespace {

constexpr std::string_view kSchemeEnd = "://";

HostPort splitBracketed(std::string_view text) {
  HostPort hp;
  hp.bracketed = true;
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos) {
    hp.host = text;
    hp.fault = Fault::unclosedBracket;
    return hp;
  }
  hp.host = text.substr(1, close - 1);
  const std::string_view after = text.substr(close + 1);
  if (after.empty()) return hp;
  if (after.front() != ':') {
    hp.fault = Fault::afterBracket;
    return hp;
  }
  hp.hasPort = true;
  hp.port = after.substr(1);
  if (hp.port.find(':') != std::string_view::npos) hp.fault = Fault::tooManyColons;
  return hp;
}

}  // namespace

HostPort split(std::string_view text) {
  if (!text.empty() && text.front() == '[') return splitBracketed(text);
  HostPort hp;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    hp.host = text;
    return hp;
  }
  if (text.find(':', colon + 1) != std::string_view::npos) {
    hp.host = text;
    hp.fault = Fault::tooManyColons;
    return hp;
  }
  hp.host = text.substr(0, colon);
  hp.port = text.substr(colon + 1);
  hp.hasPort = true;
  return hp;
}

std::optional<std::uint16_t> portNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string join(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  const bool v6 = host.find(':') != std::string_view::npos;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += port;
  return out;
}

UserInfo splitUserInfo(std::string_view userInfo) {
  UserInfo u;
  const std::size_t colon = userInfo.find(':');
  u.user = userInfo.substr(0, colon);
  if (colon != std::string_view::npos) {
    u.password = userInfo.substr(colon + 1);
    u.hasPassword = true;
  }
  return u;
}

Url parseUrl(std::string_view text) {
  Url u;
  std::string_view rest = text;
  if (const std::size_t sep = text.find(kSchemeEnd); sep != std::string_view::npos) {
    u.scheme = text.substr(0, sep);
    u.hasScheme = true;
    rest = text.substr(sep + kSchemeEnd.size());
  }
  const std::size_t end = rest.find_first_of("/?#");
  u.authority = rest.substr(0, end);
  u.rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const std::size_t at = u.authority.rfind('@'); at != std::string_view::npos) {
    u.userInfo = u.authority.substr(0, at);
    u.hasUserInfo = true;
    u.authority = u.authority.substr(at + 1);
  }
  u.hostPort = split(u.authority);
  return u;
}

}  // namespace sdk::address
