// The broker's SOCKS5 proxy from all_proxy, chosen by the same NO_PROXY
// rules as the HTTP proxies.

#include "sdk/net/socks_proxy.h"

#include "sdk/core/address.h"
#include "sdk/core/text.h"
#include "sdk/net/proxy_env.h"

namespace sdk {

std::optional<SocksProxy> parseSocksUrl(std::string_view url) {
  const address::Url u = address::parseUrl(url);
  const std::string scheme = text::lowerAscii(u.scheme);
  if (!u.hasScheme || (scheme != "socks5" && scheme != "socks5h")) return std::nullopt;
  const address::HostPort& hp = u.hostPort;
  if (!hp.ok() || hp.host.empty()) return std::nullopt;
  SocksProxy p;
  p.host = hp.host;
  if (!hp.port.empty()) {
    std::optional<std::uint16_t> port = address::portNumber(hp.port);
    if (!port || *port == 0) return std::nullopt;
    p.port = *port;
  }
  if (u.hasUserInfo) {
    address::UserInfo who = address::splitUserInfo(u.userInfo);
    p.user = text::percentDecode(who.user);
    p.password = text::percentDecode(who.password);
  }
  return p;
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
