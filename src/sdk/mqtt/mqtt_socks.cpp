// The client side of the SOCKS5 handshake with the broker's proxy (RFC
// 1928, with the user name and password of RFC 1929); sdk/net chooses the
// proxy.

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>

#include "sdk/mqtt/mqtt_session.h"
#include "sdk/os/socket.h"

namespace sdk {
namespace {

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
  const std::string hello =
      withUser ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (Error e = mqtt::sendAllBy(s, hello, deadline, "socks5: i/o timeout")) return e;
  char reply[2];
  if (Error e = recvExact(s, reply, 2, deadline)) return e;
  if (reply[0] != 5) return Error(ErrorCode::Protocol, "socks5: not a SOCKS5 proxy");
  if (reply[1] == 0) return {};
  if (reply[1] != 2 || !withUser) return Error("socks5: no acceptable authentication method");
  std::string auth("\x01", 1);
  auth.push_back(static_cast<char>(p.user.size()));
  auth.append(p.user);
  auth.push_back(static_cast<char>(p.password.size()));
  auth.append(p.password);
  if (Error e = mqtt::sendAllBy(s, auth, deadline, "socks5: i/o timeout")) return e;
  if (Error e = recvExact(s, reply, 2, deadline)) return e;
  if (reply[1] != 0) return Error(ErrorCode::Refused, "socks5: user name or password refused");
  return {};
}

}  // namespace

Error socksConnect(mqtt::Channel& s, const SocksProxy& proxy, const std::string& host, int port,
                   mqtt::Clock::time_point deadline) {
  if (host.size() > 255) return Error("socks5: host name over 255 bytes");
  if (Error e = authenticate(s, proxy, deadline)) return e;
  std::string req("\x05\x01\x00", 3);
  appendAddress(req, host);
  req.push_back(static_cast<char>((port >> 8) & 0xff));
  req.push_back(static_cast<char>(port & 0xff));
  if (Error e = mqtt::sendAllBy(s, req, deadline, "socks5: i/o timeout")) return e;
  char head[5];
  if (Error e = recvExact(s, head, 5, deadline)) return e;
  if (head[0] != 5) return Error(ErrorCode::Protocol, "socks5: not a SOCKS5 proxy");
  if (head[1] != 0) {
    return Error(ErrorCode::Refused, "socks5: the proxy refused the connection (code " +
                                         std::to_string(static_cast<unsigned char>(head[1])) + ")");
  }
  // The bound address that follows: its length depends on its type.
  std::size_t rest = 0;
  switch (head[3]) {
    case 1:
      rest = 4 - 1 + 2;
      break;
    case 4:
      rest = 16 - 1 + 2;
      break;
    case 3:
      rest = static_cast<unsigned char>(head[4]) + 2;
      break;
    default:
      return Error(ErrorCode::Protocol, "socks5: malformed reply from the proxy");
  }
  char tail[258];
  return recvExact(s, tail, rest, deadline);
}

}  // namespace sdk
