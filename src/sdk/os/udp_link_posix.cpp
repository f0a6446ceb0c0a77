/*
 * Opens a UDP socket tied to one remote endpoint, exchanges single datagrams on it and reads back
 * its addresses, buffer size and drop count. The caller owns the socket and passes it to each
 * call; no state is kept here.
 */
#include <linux/sock_diag.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "sdk/os/error_text.h"
#include "sdk/os/inet_endpoint.h"
#include "sdk/os/udp_link.h"

namespace sdk::os {
UdpOpened openUdp(const Ipv4Endpoint& remote, int wantReceiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {kNoSocket, "socket", errno};
  // Going past the system's cap needs a privilege; without it the plain option applies, which the
  // kernel cuts to the cap.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wantReceiveBuffer, sizeof wantReceiveBuffer) !=
      0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wantReceiveBuffer, sizeof wantReceiveBuffer);
  }
  sockaddr_in sa = toSockaddr(remote);
  // Sends no packet: it fixes the peer, so datagrams from other senders are not delivered here.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return {kNoSocket, "connect", err};
  }
  return {fd, nullptr, 0};
}

int receiveBufferBytes(Socket s) {
  int got = 0;
  socklen_t len = sizeof got;
  // Linux doubles the size it is given and reports that: 100,000 set within the cap reads back as
  // 200,000.
  return getsockopt(s, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0 ? got : 0;
}

Ipv4Endpoint localEndpoint(Socket s) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return fromSockaddr(sa);
}

Ipv4Endpoint remoteEndpoint(Socket s) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return fromSockaddr(sa);
}

long sendDatagram(Socket s, const void* data, std::size_t size, int& err) {
  ssize_t n = ::send(s, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) err = errno;
  return n;
}

long receiveDatagram(Socket s, void* buf, std::size_t cap, int& err) {
  // With `cap` 1000, a 1500-byte datagram returns 1000. A result of 0 is an empty datagram, not a
  // closed link.
  ssize_t n = ::recv(s, buf, cap, MSG_DONTWAIT);
  if (n < 0) err = errno;
  return n;
}

std::optional<std::uint64_t> kernelDrops(Socket s) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(s, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
      len <= SK_MEMINFO_DROPS * sizeof(std::uint32_t)) {
    return 0;
  }
  return info[SK_MEMINFO_DROPS];
}

bool kernelDropsCounted() {
  return true;
}

}  // namespace sdk::os
