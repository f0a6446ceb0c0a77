#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The SOCKS5 proxy for the broker connection, as the environment names it.
namespace sdk {

// A SOCKS5 proxy for the broker connection.
struct SocksProxy {
  std::string host;
  int port = 1080;
  std::string user;
  std::string password;
};

// "socks5://[user[:password]@]host[:port][/...]" (or socks5h://, the scheme
// in any letter case; user and password percent-decoded); anything else,
// and a port outside 1 to 65535, is no SOCKS5 proxy.
std::optional<SocksProxy> parseSocksUrl(std::string_view url);

// The proxy that all_proxy (ALL_PROXY first) names when it is a socks5://
// URL and NO_PROXY does not exempt the broker; the local machine is always
// reached directly. Anything else means a direct connection.
std::optional<SocksProxy> socksProxyFor(const std::string& brokerHost, std::int64_t brokerPort);

}  // namespace sdk
