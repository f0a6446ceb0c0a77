/*
 * Does the same datagram work through Winsock, where errors come from WSAGetLastError instead of
 * errno. bindUdp prepares the socket fully before binding it, and the two transfer functions then
 * use it without keeping any state. Oversized datagrams are reported as cut reads, so callers see
 * the same result as on POSIX.
 */
#include <winsock2.h>
// After winsock2.h, which they need.
#include <mswsock.h>
#include <ws2tcpip.h>

#include "sdk/os/inet_endpoint.h"
#include "sdk/os/socket.h"
#include "station_socket.h"

namespace stationsim {
namespace {

using sdk::os::fromSockaddr;
using sdk::os::Ipv4Endpoint;
using sdk::os::kNoSocket;
using sdk::os::Socket;
using sdk::os::toSockaddr;
using sdk::os::UdpOpened;

SOCKET raw(Socket s) {
  return static_cast<SOCKET>(s);
}

}  // namespace

UdpOpened bindUdp(const Ipv4Endpoint& local, int sendBuffer) {
  // Winsock refuses to create sockets until it has been started in this process.
  sdk::os::startSockets();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return {kNoSocket, "socket", ::WSAGetLastError()};
  ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBuffer),
               sizeof sendBuffer);
  sdk::os::setNonBlocking(static_cast<Socket>(s), true);
  // A port-unreachable answer to an earlier send must not fail the reads
  // of orders from other peers.
  BOOL off = FALSE;
  DWORD ignored = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ignored, nullptr, nullptr);
  sockaddr_in sa = toSockaddr(local);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Read before closesocket, which can replace the thread's last error.
    int err = ::WSAGetLastError();
    ::closesocket(s);
    return {kNoSocket, "bind", err};
  }
  return {static_cast<Socket>(s), nullptr, 0};
}

long sendTo(Socket s, const void* data, std::size_t size, const Ipv4Endpoint& to, int& err) {
  sockaddr_in sa = toSockaddr(to);
  int n = ::sendto(raw(s), static_cast<const char*>(data), static_cast<int>(size), 0,
                   reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (n == SOCKET_ERROR) {
    err = ::WSAGetLastError();
    return -1;
  }
  return n;
}

long receiveFrom(Socket s, void* buf, std::size_t cap, Ipv4Endpoint& from, int& err) {
  sockaddr_in sa{};
  int len = sizeof sa;
  int n = ::recvfrom(raw(s), static_cast<char*>(buf), static_cast<int>(cap), 0,
                     reinterpret_cast<sockaddr*>(&sa), &len);
  if (n == SOCKET_ERROR) {
    err = ::WSAGetLastError();
    // Winsock flags a datagram longer than the buffer as an error, although it has filled the
    // buffer and stored the sender. Returning `cap` turns that into a normal cut read: 600 bytes
    // arriving with a `cap` of 512 give 512, and the rest is lost.
    if (err != WSAEMSGSIZE) return -1;
    n = static_cast<int>(cap);
  }
  from = fromSockaddr(sa);
  return n;
}

}  // namespace stationsim
