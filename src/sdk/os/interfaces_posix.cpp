/*
 * Walks the linked list from getifaddrs and turns its IPv4 and IPv6 addresses into text.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "sdk/os/interfaces.h"

namespace sdk::os {

int interfaceAddresses(std::vector<std::string>& out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return errno;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address is listed with a null pointer here.
    if (it->ifa_addr == nullptr) continue;
    // Large enough for the longest text of either family.
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      // Only the address bytes are written, so a link-local fe80::1 carries no interface suffix.
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    } else {
      // Other families have no text form here and would otherwise add an empty entry.
      continue;
    }
    out.emplace_back(text);
  }
  freeifaddrs(list);
  return 0;
}

}  // namespace sdk::os
