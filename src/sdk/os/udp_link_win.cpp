#include <winsock2.h>
// After winsock2.h, which they need.
#include <mswsock.h>
#include <ws2tcpip.h>

#include <memory>

#include "sdk/os/error_text.h"
#include "sdk/os/inet_endpoint.h"
#include "sdk/os/socket.h"
#include "sdk/os/udp_link.h"

namespace sdk::os {
namespace {

// Turns the portable handle back into the SOCKET that Winsock calls take; the open functions make
// the opposite cast.
SOCKET raw(Socket s) {
  return static_cast<SOCKET>(s);
}

}  // namespace

UdpOpened openUdp(const Ipv4Endpoint& remote, int wantReceiveBuffer) {
  startSockets();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return {kNoSocket, "socket", ::WSAGetLastError()};
  // Windows has no system cap to force past.
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&wantReceiveBuffer),
               sizeof wantReceiveBuffer);
  setNonBlocking(static_cast<Socket>(s), true);
  // SIO_UDP_CONNRESET stays on: a port-unreachable answer fails the next
  // receive, as it does on Linux.
  sockaddr_in sa = toSockaddr(remote);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    int err = ::WSAGetLastError();
    ::closesocket(s);
    return {kNoSocket, "connect", err};
  }
  return {static_cast<Socket>(s), nullptr, 0};
}

int receiveBufferBytes(Socket s) {
  int got = 0;
  int len = sizeof got;
  return ::getsockopt(raw(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&got), &len) == 0 ? got
                                                                                               : 0;
}

Ipv4Endpoint localEndpoint(Socket s) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (::getsockname(raw(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return fromSockaddr(sa);
}

Ipv4Endpoint remoteEndpoint(Socket s) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (::getpeername(raw(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return fromSockaddr(sa);
}

long sendDatagram(Socket s, const void* data, std::size_t size, int& err) {
  int n = ::send(raw(s), static_cast<const char*>(data), static_cast<int>(size), 0);
  if (n == SOCKET_ERROR) {
    err = ::WSAGetLastError();
    return -1;
  }
  return n;
}

long receiveDatagram(Socket s, void* buf, std::size_t cap, int& err) {
  int n = ::recv(raw(s), static_cast<char*>(buf), static_cast<int>(cap), 0);
  if (n != SOCKET_ERROR) return n;
  // Set even when a cut datagram then succeeds, so the result, not err, tells failure: 1500 bytes
  // arriving with a cap of 1024 return 1024 and leave WSAEMSGSIZE in err.
  err = ::WSAGetLastError();
  // A longer datagram is cut, as on Linux: the part that fits is the data.
  if (err == WSAEMSGSIZE) return static_cast<long>(cap);
  // What Linux reports for a port-unreachable answer.
  if (err == WSAECONNRESET) err = WSAECONNREFUSED;
  return -1;
}

// No value, rather than 0, keeps "not counted" apart from "nothing dropped".
std::optional<std::uint64_t> kernelDrops(Socket) {
  return std::nullopt;
}

bool kernelDropsCounted() {
  return false;
}

}  // namespace sdk::os
