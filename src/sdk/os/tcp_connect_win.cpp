/*
 * Makes one non-blocking TCP connect attempt on Windows and waits for its outcome until a
 * deadline. On success the open socket passes to the caller, who must close it; on failure it is
 * closed here and the outcome goes into `out`, as a timeout or as an error text.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "sdk/os/error_text.h"
#include "sdk/os/socket.h"
#include "sdk/os/tcp_connect_one.h"

namespace sdk::os::detail {

using Clock = std::chrono::steady_clock;

// One address tried: a non-blocking connect bounded by the deadline. The
// wait is select's: WSAPoll did not report a refused connect on older
// Windows 10, while select's except set always has.
Socket connectOne(const addrinfo* a, Clock::time_point deadline, TcpDialed& out) {
  SOCKET s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                          WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    out.timedOut = false;
    out.why = errorText(::WSAGetLastError());
    return kNoSocket;
  }
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof one);
  setNonBlocking(static_cast<Socket>(s), true);
  int err = 0;
  if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
    err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      fd_set w;
      fd_set x;
      FD_ZERO(&w);
      FD_ZERO(&x);
      FD_SET(s, &w);
      FD_SET(s, &x);
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      // A deadline already past gives 0, so select checks once without waiting; 2,500,000
      // microseconds left become 2 s and 500,000 microseconds.
      long long us = std::max<long long>(left.count(), 0);
      timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
      // The socket turns writable once connected and lands in the except set on failure. SO_ERROR
      // then replaces the WSAEWOULDBLOCK in `err`, with 0 for a connection made.
      int n = ::select(0, nullptr, &w, &x, &tv);
      int len = sizeof err;
      if (n == 0) {
        err = WSAETIMEDOUT;
      } else if (n < 0 ||
                 ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
        err = ::WSAGetLastError();
      }
    }
  }
  if (err == 0) return static_cast<Socket>(s);
  out.timedOut = err == WSAETIMEDOUT;
  out.why = out.timedOut ? std::string() : errorText(err);
  ::closesocket(s);
  return kNoSocket;
}

}  // namespace sdk::os::detail
