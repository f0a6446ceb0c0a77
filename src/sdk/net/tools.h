#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/error.h"

// Small host tools: the address to register in the service registry and
// random identifiers.
namespace sdk {

// The private address blocks, in the order they are tried. Built once,
// before any reader exists; read-only afterwards.
const std::vector<std::string>& privateBlocks();

// Whether `ip` lies in one of privateBlocks(). A text that is no IP
// address is not private.
bool isPrivateIP(std::string_view ip);

// The interface addresses of this machine as texts, in the order the
// operating system lists them; entries without an IP address are left out.
Result<std::vector<std::string>> interfaceAddresses();

// The address to register for `host`: `host` itself unless it is empty,
// "0.0.0.0" or "[::]"; otherwise the first private IPv4 address of the
// machine's interfaces.
Result<std::string> extract(const std::string& host);

// As above over a given interface list (tests, and callers that already
// listed the interfaces). An error in `interfaces` is passed on.
Result<std::string> extract(const std::string& host,
                            const Result<std::vector<std::string>>& interfaces);

// `n` characters drawn uniformly from digits and ASCII letters; empty for
// n <= 0. Each call seeds its own generator from the clock.
std::string GetRandomString(int n);

}  // namespace sdk
