#include <winsock2.h>
#include <ws2tcpip.h>

#include "sdk/os/socket.h"
#include "sdk/os/wake.h"

namespace sdk::os {

// A UDP socket on the loopback connected to itself: one byte sent makes it
// readable, and it stays ready until clear() reads every byte sent.

Wake::~Wake() {
  closeSocket(handle_);
}

int Wake::open() {
  startSockets();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return ::WSAGetLastError();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = ::WSAGetLastError();
    ::closesocket(s);
    return err;
  }
  setNonBlocking(static_cast<Socket>(s), true);
  handle_ = static_cast<Socket>(s);
  return 0;
}

void Wake::signal() {
  char one = 1;
  ::send(static_cast<SOCKET>(handle_), &one, 1, 0);
}

void Wake::clear() {
  char buf[64];
  // Each signal() is one datagram; the socket is non-blocking, so the loop
  // ends at the first "would block".
  while (::recv(static_cast<SOCKET>(handle_), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace sdk::os
