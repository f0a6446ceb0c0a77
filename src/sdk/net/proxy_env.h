#pragma once

#include <optional>
#include <string>

#include "sdk/core/error.h"

// The HTTP proxy that the environment names for a plain-HTTP destination:
// HTTP_PROXY or http_proxy, unless NO_PROXY or no_proxy exempts the
// destination. The local machine is never reached through a proxy.
namespace sdk::proxy {

struct Environment {
  std::string httpProxy;  // HTTP_PROXY, else http_proxy
  std::string noProxy;    // NO_PROXY, else no_proxy
};

Environment fromProcess();

// The first of the two variables that is set and not empty, else "".
std::string getEnvAny(const char* upper, const char* lower);

struct Proxy {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." when the proxy URL carries a user, else empty
};

// Whether a request to host:port goes through the proxy by the NO_PROXY
// rules (entries split at ","; "*" exempts all; CIDR blocks and IP
// addresses match addresses; "name" matches the name and its subdomains,
// ".name" and "*.name" only subdomains; an entry with ":port" matches only
// that port).
bool useProxy(const std::string& noProxy, const std::string& host, const std::string& port);

// The proxy for host:port, or none. A proxy address that cannot be read,
// or one of a scheme other than http, is an error.
Result<std::optional<Proxy>> choose(const Environment& env, const std::string& host,
                                    const std::string& port);

}  // namespace sdk::proxy
