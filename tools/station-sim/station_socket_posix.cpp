/*
 * Creates a bound, non-blocking UDP socket and moves single datagrams through it with POSIX calls.
 * The socket is never connected, so each send names its peer and each receive reports one. No
 * state is kept here: whoever gets the descriptor must close it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sdk/os/inet_endpoint.h"
#include "station_socket.h"

namespace stationsim {
namespace {

using sdk::os::fromSockaddr;
using sdk::os::Ipv4Endpoint;
using sdk::os::kNoSocket;
using sdk::os::Socket;
using sdk::os::toSockaddr;
using sdk::os::UdpOpened;

}  // namespace

UdpOpened bindUdp(const Ipv4Endpoint& local, int sendBuffer) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {kNoSocket, "socket", errno};
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  sockaddr_in sa = toSockaddr(local);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return {kNoSocket, "bind", err};
  }
  return {fd, nullptr, 0};
}

long sendTo(Socket s, const void* data, std::size_t size, const Ipv4Endpoint& to, int& err) {
  sockaddr_in sa = toSockaddr(to);
  ssize_t n = ::sendto(s, data, size, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (n < 0) err = errno;
  return n;
}

long receiveFrom(Socket s, void* buf, std::size_t cap, Ipv4Endpoint& from, int& err) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t n = ::recvfrom(s, buf, cap, 0, reinterpret_cast<sockaddr*>(&sa), &len);
  // An empty queue also ends here, with EAGAIN or EWOULDBLOCK, and `from` stays unchanged. Zero is
  // a valid empty datagram.
  if (n < 0) {
    err = errno;
    return n;
  }
  from = fromSockaddr(sa);
  return n;
}

}  // namespace stationsim
