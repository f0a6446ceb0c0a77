/*
 * Fetches the adapter list into one buffer, then walks two nested linked lists, the adapters and
 * the unicast addresses of each.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <iphlpapi.h>

#include <vector>

#include "sdk/os/interfaces.h"
#include "sdk/os/socket.h"

namespace sdk::os {

int interfaceAddresses(std::vector<std::string>& out) {
  startSockets();
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list can grow between the sizing call and the real one.
  ULONG size = 16 * 1024;
  // The list's nodes and the addresses they point to live inside this buffer, so it must outlast
  // the walk.
  std::vector<unsigned char> buf;
  // Starts as an overflow so that the loop runs at least once.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    // On overflow the call stores the size it needs in size, which the next pass allocates. After
    // four passes that still overflow, the code is returned as the error.
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // No addresses at all is a success that leaves out as it was.
  if (rc == ERROR_NO_DATA) return 0;
  if (rc != NO_ERROR) return static_cast<int>(rc);
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
      } else if (sa->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text,
                  sizeof text);
      } else {
        continue;
      }
      out.emplace_back(text);
    }
  }
  return 0;
}

}  // namespace sdk::os
