// The address reader on arbitrary text, and the readers built on it: the
// HTTP proxy, its NO_PROXY rules and the SOCKS5 proxy. What it hands back
// must put the text together again, and a joined host and port must read
// back as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdk/core/address.h"
#include "sdk/net/proxy_env.h"
#include "sdk/net/socks_proxy.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// `part` a view into `whole` (or empty).
void within(std::string_view part, std::string_view whole) {
  if (part.empty()) return;
  require(part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void checkSplit(std::string_view text) {
  using sdk::address::Fault;
  const sdk::address::HostPort hp = sdk::address::split(text);
  within(hp.host, text);
  within(hp.port, text);
  require(hp.hasPort || hp.port.empty());
  if (!hp.ok() || !hp.hasPort) return;
  require(hp.port.find(':') == std::string_view::npos);
  if (hp.host.find_first_of("[]") != std::string_view::npos) return;
  const std::string joined = sdk::address::join(hp.host, hp.port);
  const sdk::address::HostPort again = sdk::address::split(joined);
  require(again.ok() && again.hasPort && again.host == hp.host && again.port == hp.port);
}

void checkPort(std::string_view text) {
  const std::optional<std::uint16_t> port = sdk::address::portNumber(text);
  if (!port) return;
  std::string_view digits = text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
  require(std::to_string(*port) == digits);
}

void checkUrl(std::string_view text) {
  const sdk::address::Url u = sdk::address::parseUrl(text);
  std::string whole;
  if (u.hasScheme) whole.append(u.scheme).append("://");
  if (u.hasUserInfo) whole.append(u.userInfo).append("@");
  whole.append(u.authority).append(u.rest);
  require(whole == text);
  const sdk::address::UserInfo who = sdk::address::splitUserInfo(u.userInfo);
  within(who.user, text);
  within(who.password, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkSplit(text);
  checkPort(text);
  checkUrl(text);
  const auto chosen = sdk::proxy::choose({text, ""}, "gw.example", "80");
  if (chosen.value) require(!chosen.value->host.empty() && !chosen.value->port.empty());
  (void)sdk::proxy::useProxy(text, "fd00::1", "80");
  (void)sdk::proxy::useProxy(text, "gw.example", "8080");
  if (auto socks = sdk::parseSocksUrl(text)) {
    require(!socks->host.empty() && socks->port >= 1 && socks->port <= 65535);
  }
  return 0;
}
