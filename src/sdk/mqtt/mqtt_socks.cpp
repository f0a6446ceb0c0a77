// The SOCKS5 proxy for the broker connection, as the environment names it
// in all_proxy (ALL_PROXY first), unless NO_PROXY exempts the broker, and
// the client side of its handshake (RFC 1928, with the user name and
// password of RFC 1929).

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "sdk/core/text.h"
#include "sdk/mqtt/mqtt_session.h"
#include "sdk/net/proxy_env.h"
#include "sdk/os/socket.h"

namespace sdk {
namespace {

// "socks5://[user[:password]@]host[:port][/...]"; anything else is no
// SOCKS5 proxy, and the broker is dialed directly.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): goes with the shared address parser
std::optional<SocksProxy> parseSocksUrl(const std::string& url) {
  std::string rest;
  // Only the prefix is lowercased, so user, password and host keep their case. Both schemes end up
  // alike: a host name goes to the proxy unresolved either way. No match, or nothing after the
  // scheme, leaves `rest` empty.
  for (const char* scheme : {"socks5://", "socks5h://"}) {
    if (text::lowerAscii(url.substr(0, std::string(scheme).size())) == scheme) {
      rest = url.substr(std::string(scheme).size());
    }
  }
  if (rest.empty()) return std::nullopt;
  // The path goes first, so an "@" or ":" in it cannot be taken for a separator; a "/" in the
  // password has to come percent-encoded.
  rest = rest.substr(0, rest.find('/'));
  SocksProxy p;
  // The last "@" ends the user part and the first ":" in it ends the name: "u:p@s:s@h:1080" gives
  // user "u", password "p@s:s", host "h". Decoding comes after the split, so an encoded ":" does
  // not separate.
  if (std::size_t at = rest.rfind('@'); at != std::string::npos) {
    std::string user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::size_t colon = user.find(':');
    p.user = text::percentDecode(user.substr(0, colon));
    if (colon != std::string::npos) p.password = text::percentDecode(user.substr(colon + 1));
  }
  std::string port;
  // Brackets keep an IPv6 address's colons apart from the port's: "[::1]:1080" gives "::1" and
  // "1080". After "]" only ":" or the end is accepted.
  if (!rest.empty() && rest.front() == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    p.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::nullopt;
      port = rest.substr(close + 2);
    }
  } else {
    std::size_t colon = rest.rfind(':');
    p.host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  if (p.host.empty()) return std::nullopt;
  // Without port digits, p.port keeps the default that SocksProxy gives it.
  if (!port.empty()) {
    // Five digits at most, so std::stoi cannot overflow; the range check then drops 0 and 65536 to
    // 99999.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    p.port = std::stoi(port);
    if (p.port < 1 || p.port > 65535) return std::nullopt;
  }
  return p;
}

// Loops because recvSomeBy returns as soon as some bytes are there. It never asks for more than n,
// so later bytes stay in the channel for the next reader, and the deadline covers all pieces
// together.
Error recvExact(mqtt::Channel& s, char* buf, std::size_t n, mqtt::Clock::time_point deadline) {
  for (std::size_t have = 0; have < n;) {
    std::size_t got = 0;
    if (Error e = mqtt::recvSomeBy(s, buf + have, n - have, got, deadline, "socks5: i/o timeout"))
      return e;
    have += got;
  }
  return {};
}

// The CONNECT request's address: an IP literal as such, anything else as a
// name for the proxy to resolve.
void appendAddress(std::string& req, const std::string& host) {
  std::optional<std::array<std::uint8_t, 16>> ip = os::parseAddress(host);
  if (!ip) {
    req.push_back('\x03');
    // The length is a single byte; socksConnect turns away hosts over 255 bytes before this runs.
    req.push_back(static_cast<char>(host.size()));
    req.append(host);
    return;
  }
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const bool v4 = std::equal(std::begin(kMapped), std::end(kMapped), ip->begin());
  req.push_back(v4 ? '\x01' : '\x04');
  for (std::size_t i = v4 ? 12 : 0; i < 16; ++i) req.push_back(static_cast<char>((*ip)[i]));
}

Error authenticate(mqtt::Channel& s, const SocksProxy& p, mqtt::Clock::time_point deadline) {
  const bool withUser = !p.user.empty();
  if (p.user.size() > 255 || p.password.size() > 255) {
    return Error("socks5: user name or password over 255 bytes");
  }
  // The lengths are explicit because the zero byte, the "no authentication" method, would end a C
  // string. Method 2, user name and password, is offered only when there is a user.
  const std::string hello =
      withUser ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (Error e = mqtt::sendAllBy(s, hello, deadline, "socks5: i/o timeout")) return e;
  char reply[2];
  if (Error e = recvExact(s, reply, 2, deadline)) return e;
  if (reply[0] != 5) return Error("socks5: not a SOCKS5 proxy");
  // The proxy wants no authentication, so the user name and password are not sent even when there
  // are some.
  if (reply[1] == 0) return {};
  if (reply[1] != 2 || !withUser) return Error("socks5: no acceptable authentication method");
  // Version 1 of the sub-negotiation, then both fields with a length byte in front: "bob" and "pw"
  // become 01 03 "bob" 02 "pw".
  std::string auth("\x01", 1);
  auth.push_back(static_cast<char>(p.user.size()));
  auth.append(p.user);
  auth.push_back(static_cast<char>(p.password.size()));
  auth.append(p.password);
  if (Error e = mqtt::sendAllBy(s, auth, deadline, "socks5: i/o timeout")) return e;
  if (Error e = recvExact(s, reply, 2, deadline)) return e;
  if (reply[1] != 0) return Error("socks5: user name or password refused");
  return {};
}

}  // namespace

// Greeting, authentication and CONNECT share one deadline. On success the whole reply has been
// consumed, so the next byte read from the channel is the broker's; after an error the channel is
// left partway through the handshake.
Error socksConnect(mqtt::Channel& s, const SocksProxy& proxy, const std::string& host, int port,
                   mqtt::Clock::time_point deadline) {
  if (host.size() > 255) return Error("socks5: host name over 255 bytes");
  if (Error e = authenticate(s, proxy, deadline)) return e;
  std::string req("\x05\x01\x00", 3);
  appendAddress(req, host);
  // The port goes high byte first: 1883 is sent as 07 5b.
  req.push_back(static_cast<char>((port >> 8) & 0xff));
  req.push_back(static_cast<char>(port & 0xff));
  if (Error e = mqtt::sendAllBy(s, req, deadline, "socks5: i/o timeout")) return e;
  // Four fixed bytes and the first of the address, which for a name is its length. Even the
  // shortest successful reply is longer, so this cannot read into the broker's data.
  char head[5];
  if (Error e = recvExact(s, head, 5, deadline)) return e;
  if (head[0] != 5) return Error("socks5: not a SOCKS5 proxy");
  if (head[1] != 0) {
    return Error("socks5: the proxy refused the connection (code " +
                 std::to_string(static_cast<unsigned char>(head[1])) + ")");
  }
  // The bound address that follows: its length depends on its type.
  std::size_t rest = 0;
  switch (head[3]) {
    case 1:
      // One address byte is already in head[4] and two port bytes follow, which leaves 5 for IPv4
      // and 17 for IPv6.
      rest = 4 - 1 + 2;
      break;
    case 4:
      rest = 16 - 1 + 2;
      break;
    case 3:
      rest = static_cast<unsigned char>(head[4]) + 2;
      break;
    default:
      return Error("socks5: malformed reply from the proxy");
  }
  // Room for the longest rest, a 255-byte name and the port, 257 bytes. It is read only to get it
  // out of the stream.
  char tail[258];
  return recvExact(s, tail, rest, deadline);
}

std::optional<SocksProxy> socksProxyFor(const std::string& brokerHost, std::int64_t brokerPort) {
  std::optional<SocksProxy> p = parseSocksUrl(proxy::getEnvAny("ALL_PROXY", "all_proxy"));
  if (!p) return std::nullopt;
  if (!proxy::useProxy(proxy::getEnvAny("NO_PROXY", "no_proxy"), brokerHost,
                       std::to_string(brokerPort))) {
    return std::nullopt;
  }
  return p;
}

}  // namespace sdk
