#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <cstring>

#include "sdk/os/socket.h"
#include "sdk/os/tcp_listener.h"

namespace sdk::os {

namespace {

bool isMappedV4(const std::array<std::uint8_t, 16>& a) {
  for (std::size_t i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

SOCKET newSocket(int family) {
  return ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

// `address` empty: the IPv6 wildcard taking IPv4 too (IPv4 only where IPv6
// is off). An IPv6 address listens on IPv6 alone, an IPv4 one on IPv4.
Listening listenAt(const std::optional<std::array<std::uint8_t, 16>>& address, int port) {
  startSockets();
  const bool v4Only = address && isMappedV4(*address);
  SOCKET s = v4Only ? INVALID_SOCKET : newSocket(AF_INET6);
  const bool v6 = s != INVALID_SOCKET;
  if (!v6 && address && !v4Only) return {kNoSocket, "socket", ::WSAGetLastError()};
  if (!v6) s = newSocket(AF_INET);
  if (s == INVALID_SOCKET) return {kNoSocket, "socket", ::WSAGetLastError()};
  // SO_REUSEADDR would let another process take the port on Windows; the
  // exclusive use is what Linux gives by default.
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  int rc;
  if (v6) {
    DWORD only = address ? 1 : 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only), sizeof only);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    if (address) std::memcpy(a.sin6_addr.s6_addr, address->data(), 16);
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (address) std::memcpy(&a.sin_addr.s_addr, address->data() + 12, 4);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    int err = ::WSAGetLastError();
    ::closesocket(s);
    return {kNoSocket, "bind", err};
  }
  if (::listen(s, 128) != 0) {
    int err = ::WSAGetLastError();
    ::closesocket(s);
    return {kNoSocket, "listen", err};
  }
  setNonBlocking(static_cast<Socket>(s), true);
  return {static_cast<Socket>(s), nullptr, 0};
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
