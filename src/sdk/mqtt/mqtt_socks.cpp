// The SOCKS5 proxy for the broker connection, as the environment names it
// in all_proxy (ALL_PROXY first), unless NO_PROXY exempts the broker.

#include <cctype>
#include <cstdlib>
#include <string>

#include "sdk/core/text.h"
#include "sdk/mqtt/mqtt_session.h"
#include "sdk/net/proxy_env.h"

namespace sdk {
namespace {

// "socks5://[user[:password]@]host[:port][/...]"; anything else is no
// SOCKS5 proxy, and the broker is dialed directly.
std::optional<SocksProxy> parseSocksUrl(const std::string& url) {
  std::string rest;
  for (const char* scheme : {"socks5://", "socks5h://"}) {
    if (text::lowerAscii(url.substr(0, std::string(scheme).size())) == scheme) {
      rest = url.substr(std::string(scheme).size());
    }
  }
  if (rest.empty()) return std::nullopt;
  rest = rest.substr(0, rest.find('/'));
  SocksProxy p;
  if (std::size_t at = rest.rfind('@'); at != std::string::npos) {
    std::string user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::size_t colon = user.find(':');
    p.user = text::percentDecode(user.substr(0, colon));
    if (colon != std::string::npos) p.password = text::percentDecode(user.substr(colon + 1));
  }
  std::string port;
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
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    p.port = std::stoi(port);
    if (p.port < 1 || p.port > 65535) return std::nullopt;
  }
  return p;
}

}  // namespace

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
