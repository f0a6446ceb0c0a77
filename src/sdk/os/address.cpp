// Address handling both systems share word for word; the per-OS files keep
// only what differs.
#include <cstring>
#include <memory>

#include "sdk/os/error_text.h"
#include "sdk/os/socket.h"
#include "sdk/os/sys_net.h"
#include "sdk/os/udp_link.h"

namespace sdk::os {

std::optional<std::array<std::uint8_t, 16>> parseAddress(const std::string& text) {
  std::array<std::uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), v6.s6_addr, 16);
    return out;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> lookupIPv4(const std::string& host, std::string& why) {
  startSockets();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    why = lookupErrorText(rc);
    return std::nullopt;
  }
  // Frees the list on both returns below; a failed look-up has left nothing to free.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      return ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
    }
  }
  why = "no suitable address found";
  return std::nullopt;
}

}  // namespace sdk::os
