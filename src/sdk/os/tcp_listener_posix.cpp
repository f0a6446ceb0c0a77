/*
 * Opens listening TCP sockets, reports their port, takes connections from them and manages the
 * spare descriptor. Both listen functions go through one helper that picks the address family,
 * binds and listens. A failed step comes back as its name and errno, with the socket closed if one
 * had been opened.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "sdk/os/tcp_listener.h"

namespace sdk::os {

namespace {

bool isMappedV4(const std::array<std::uint8_t, 16>& a) {
  for (std::size_t i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

// `address` empty: the IPv6 wildcard taking IPv4 too (IPv4 only where IPv6
// is off). An IPv6 address listens on IPv6 alone, an IPv4 one on IPv4.
Listening listenAt(const std::optional<std::array<std::uint8_t, 16>>& address, int port) {
  const bool v4Only = address && isMappedV4(*address);
  int fd = v4Only ? -1 : ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const bool v6 = fd >= 0;
  // Only the wildcard may fall back to IPv4; a specific IPv6 address has no IPv4 form to bind.
  if (!v6 && address && !v4Only) return {kNoSocket, "socket", errno};
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {kNoSocket, "socket", errno};
  int one = 1;
  // Lets a restarted driver take the port back from connections still in
  // TIME_WAIT; a port another process listens on still fails to bind.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    // Set either way, because the default of IPV6_V6ONLY is a system setting.
    int only = address ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    if (address) std::memcpy(a.sin6_addr.s6_addr, address->data(), 16);
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // The last four bytes are already in network order, so they are copied without htonl.
    if (address) std::memcpy(&a.sin_addr.s_addr, address->data() + 12, 4);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return {kNoSocket, "bind", err};
  }
  if (::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return {kNoSocket, "listen", err};
  }
  return {fd, nullptr, 0};
}

}  // namespace

Listening listenAll(int port) {
  return listenAt(std::nullopt, port);
}

Listening listenOn(const std::optional<std::array<std::uint8_t, 16>>& address, int port) {
  return listenAt(address, port);
}

int boundPort(Socket s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

Socket acceptConnection(Socket listening, int& err) {
  // On Linux an accepted socket does not inherit these modes from the listening one.
  int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) err = errno;
  return fd;
}

SpareDescriptor::SpareDescriptor() {
  take();
}

SpareDescriptor::~SpareDescriptor() {
  release();
}

void SpareDescriptor::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Does nothing while a descriptor is held, so repeated calls leak none; a failed open leaves
// held() false.
void SpareDescriptor::take() {
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace sdk::os
