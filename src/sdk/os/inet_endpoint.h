#pragma once

// The one conversion between an Ipv4Endpoint (host byte order) and the
// system's sockaddr_in (network byte order), for the files that speak to
// the system's UDP sockets on either side of a station's link.

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include "sdk/os/udp_link.h"

namespace sdk::os {

inline Ipv4Endpoint fromSockaddr(const sockaddr_in& sa) {
  return {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

inline sockaddr_in toSockaddr(const Ipv4Endpoint& e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(e.port);
  sa.sin_addr.s_addr = htonl(e.address);
  return sa;
}

}  // namespace sdk::os
