/*
 * Opens the listening socket through Winsock, started first by listenAll(), and accepts from it.
 * The order is socket, options, bind, listen and at last non-blocking mode; a failed bind or
 * listen closes the socket and is named in the result. The descriptor reserve stays empty here.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

#include "sdk/os/tcp_listener.h"

namespace sdk::os {

Listening listenAll(int port) {
  startSockets();
  SOCKET s =
      ::WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  bool v6 = s != INVALID_SOCKET;
  if (!v6) {
    s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  }
  if (s == INVALID_SOCKET) return {kNoSocket, "socket", ::WSAGetLastError()};
  // SO_REUSEADDR would let another process take the port on Windows; the
  // exclusive use is what Linux gives by default.
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  int rc;
  if (v6) {
    // Windows turns IPV6_V6ONLY on by default, which would shut IPv4 clients out; it has to be
    // cleared before bind().
    DWORD off = 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    // Read before closesocket(), which may replace the thread's last error.
    int err = ::WSAGetLastError();
    ::closesocket(s);
    return {kNoSocket, "bind", err};
  }
  if (::listen(s, 128) != 0) {
    int err = ::WSAGetLastError();
    ::closesocket(s);
    return {kNoSocket, "listen", err};
  }
  // Set before the socket is handed out, so that acceptConnection() returns at once when nothing
  // is pending.
  u_long nb = 1;
  ::ioctlsocket(s, FIONBIO, &nb);
  return {static_cast<Socket>(s), nullptr, 0};
}

int boundPort(Socket s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return 0;
  }
  // The family decides which struct the port is read from; ntohs() then gives host order, so the
  // bytes 0x1F 0x90 become 8080.
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

Socket acceptConnection(Socket listening, int& err) {
  // An accepted socket takes the listening one's non-blocking mode and
  // its not-inherited flag.
  SOCKET s = ::accept(static_cast<SOCKET>(listening), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    err = ::WSAGetLastError();
    return kNoSocket;
  }
  return static_cast<Socket>(s);
}

// Winsock has no per-process descriptor limit to run into.
SpareDescriptor::SpareDescriptor() = default;
SpareDescriptor::~SpareDescriptor() = default;
// fd_ keeps its initial -1 and held() stays false, so callers can go through the same release and
// take steps on both systems.
void SpareDescriptor::release() {}
void SpareDescriptor::take() {}

}  // namespace sdk::os
