#pragma once

#include <string>
#include <vector>

namespace sdk::os {

// The unicast addresses of this machine's network interfaces as text,
// IPv4 and IPv6, in the order the system lists them. 0, or the error code.
int interfaceAddresses(std::vector<std::string>& out);

}  // namespace sdk::os
